// Attachments, the media viewer, voice notes and interface sounds. Files are staged in the
// offline queue before any network step; downloads for viewing are cached under the message id.
#include <quoralin/records/json_writer.hpp>

#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <type_traits>

#include <quoralin/asr/asr.hpp>
#include <quoralin/crypto/content.hpp>
#include <quoralin/store/conversations.hpp>
#include <quoralin/store/queues.hpp>

#include "media/audio_services.hpp"
#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/user_texts.hpp"
#include "media/media_operations.hpp"
#include "quoralin/backend/media_files.hpp"
#include "media/media_tasks.hpp"
#include "quoralin/backend/message_content.hpp"
#include "bridge/operations_common.hpp"
#include "quoralin/backend/store_text.hpp"
#include "quoralin/backend/transcription.hpp"
#include "quoralin/backend/voice_note.hpp"
#include "quoralin/backend/voice_playback.hpp"

namespace quoralin::backend {
namespace {

namespace fs = std::filesystem;
using client_core::store::LocalMessage;

// 512 × 1024 × 1024 bytes, the limit that the refusal text of send_attachment names as 512 МБ. The
// bound is inclusive: a file of exactly 536870912 bytes passes, one byte more is refused.
constexpr qint64 kMaxAttachmentBytes = 536870912;

// Only a URL that Qt calls a local file gives a path; a bare path does not.
std::optional<QString> local_path_from_url(const QString& text) {
    const QUrl url(text);
    if (!url.isLocalFile()) return std::nullopt;
    QString path = url.toLocalFile();
    if (path.isEmpty()) return std::nullopt;
    return path;
}

// The session values every media worker needs, with the selected conversation; absent
// (silently) when one is missing.
std::optional<MediaJob> media_job(const ChatBackend& backend) {
    const auto& state = backend.state();
    // Nothing is reported here, so a caller that gets no job returns without a status text. It
    // must therefore ask before it raises the busy mark, or the mark would stay up.
    if (!state.conversations.selected_conversation || !state.store || !state.session.access_token || !state.session.e2ee_key) return std::nullopt;
    const auto device = parse_store_uuid(QStringView(state.session.device_id));
    if (!device) return std::nullopt;
    // The job carries its own values, so the worker never reads the backend's state from its
    // thread, and a later change of conversation does not redirect a running operation. The
    // message id is left at its default and `raw_body` empty: each caller sets the id, and the
    // open and save paths also set the content record.
    MediaJob job{*state.store, to_utf8(*state.session.access_token), *device, *state.session.e2ee_key, *state.conversations.selected_conversation,
                 client_core::store::Uuid(), now_epoch_ms(), {}, backend.shared_services()};
    return job;
}

// The pointer leads into the timeline's own vector and holds only while that vector is unchanged.
// Callers copy what they need into the job before the thread starts, because a model reload may
// replace the rows while it runs. With 5 rows, index 4 gives the last row and index 5 gives null.
const LocalMessage* row_at(const ChatBackend& backend, int index) {
    const auto& rows = backend.state().timeline.messages;
    const auto i = static_cast<std::size_t>(std::max(index, 0));
    return i < rows.size() ? &rows[i] : nullptr;
}

// The bytes are taken over one by one with no decoding, so the content record reaches its parser
// exactly as the store holds it.
std::string raw_text(const LocalMessage& row) { return {row.raw_body.begin(), row.raw_body.end()}; }

// The three apply functions below call this before they look at the result, so a failure releases
// the busy mark just as a success does.
void finish_busy(ChatBackend& backend) {
    if (backend.state().session.busy) backend.setBusy(false);
}

// Runs `body()` on an operation thread and hands its result to `deliver` on the GUI thread; a
// thread that ends by an unexpected failure delivers the runtime failure text instead.
// A body that takes the queue may post closures of its own before its result.
template <typename Body, typename Deliver>
void spawn_operation_thread(ChatBackend& backend, Body body, Deliver deliver) {
    // Chosen at compile time from the body's signature: a lambda taking GuiQueue& gets the queue,
    // one without parameters is called plainly. R is then the body's own result type. It must be
    // constructible from tl::unexpected of a string, since the failure closure below builds one.
    constexpr bool kTakesQueue = std::is_invocable_v<Body&, GuiQueue&>;
    using R = typename std::conditional_t<kTakesQueue, std::invoke_result<Body&, GuiQueue&>, std::invoke_result<Body&>>::type;
    // `deliver` is copied into both closures, because either the normal result or the runtime
    // failure may have to reach it. It must therefore be copyable, while `body` is moved and may
    // own large values.
    spawn_worker(
        backend.qt_thread(),
        [body = std::move(body), deliver](GuiQueue& queue) mutable {
            // `if constexpr` sits in a lambda called on the spot, so only the call that fits the
            // body is compiled and `result` is still initialized in one step.
            R result = [&] {
                if constexpr (kTakesQueue) return body(queue);
                else return body();
            }();
            // Posted after the body has returned, hence behind every closure the body posted
            // itself. The backend is touched only inside the closure, which receives it as an
            // argument; the worker keeps no reference to it.
            queue.post([deliver, result = std::move(result)](ChatBackend& b) mutable { deliver(b, std::move(result)); });
        },
        [deliver](ChatBackend& b) { deliver(b, R(tl::unexpected(std::string(kRuntimeFailureText)))); });
}

// ---- send ----

struct SendAttachmentOrder {
    MediaJob job;
    fs::path path;
    std::string file_name;
    // Measured on the GUI thread before staging. It goes into the preview record and is not used
    // to read the file.
    std::uint64_t size = 0;
    std::string mime;
};

// There are three outcomes. An error is reported as a failure; true means that this message's own
// outbox row was sent; false means that the row still waits, which is an ordinary offline send and
// gets a plain status.
void apply_send_attachment_result(ChatBackend& backend, const OperationResult<bool>& delivered) {
    finish_busy(backend);
    if (!delivered) backend.report_failure(from_utf8(delivered.error()));
    else if (*delivered) backend.setStatus(QStringLiteral("Файл доставлен в облако"));
    else backend.setStatus(QStringLiteral("Файл сохранён · отправим при появлении сети"));
    // Reloaded on failure too: the row may already be queued when a later step fails, and the
    // timeline has to show it.
    reload_models(backend);
}

// The preview the message shows while it waits in the queue; keys in byte order.
OperationResult<std::string> preview_body(const SendAttachmentOrder& order,
                                          const std::optional<PreparedThumbnail>& thumbnail) {
    // The writer appends to `body` through a reference, so the string must outlive it. The keys
    // come out as file_name, mime, size, thumbnail_data, thumbnail_mime; a new key has to be put
    // at its place in that order.
    std::string body;
    records::JsonWriter w(body);
    w.begin_object().string("file_name", order.file_name).string("mime", order.mime).integer("size", order.size);
    // Both thumbnail keys are written in either case, as null when there is no preview, so the
    // record has the same five keys for a picture and for a text file.
    if (thumbnail) w.string("thumbnail_data", thumbnail->data).string("thumbnail_mime", thumbnail->mime);
    else w.null("thumbnail_data").null("thumbnail_mime");
    w.end_object();
    // A name that is not valid UTF-8 shows up here, after the writing, and the half-usable text is
    // dropped with the error.
    if (!w.valid()) return tl::unexpected(std::string("Метаданные файла: invalid UTF-8"));
    return body;
}

// `on_queued` runs once the row is in the offline queue, before any network step.
OperationResult<bool> send_attachment_worker(const SendAttachmentOrder& order, const std::function<void()>& on_queued) {
    const MediaJob& job = order.job;
    // From here until the row is queued this function owns the staged file, so each failure in
    // between removes it. Once enqueue_pending_upload succeeds the row names that path, and the
    // file must stay for the upload.
    auto staged = stage_attachment_file(job.store, job.client_event_id, order.path, "file");
    if (!staged) return tl::unexpected(staged.error());
    // A missing preview never stops the send.
    const auto thumbnail = make_attachment_thumbnail(staged->string(), order.mime);
    auto preview = preview_body(order, thumbnail);
    if (!preview) {
        // The error_code form of remove does not throw on a filesystem error. A failed cleanup is
        // ignored so that the caller still gets the error that stopped the send.
        std::error_code ignored;
        fs::remove(*staged, ignored);
        return tl::unexpected(preview.error());
    }
    // The row carries the same id as the job. send_attachment_task later waits for the upload and
    // reads the outbox row by that id, so a different one here would make it report on another
    // message.
    auto queued = client_core::store::enqueue_pending_upload(job.store, job.client_event_id, job.conversation_id,
                                                             "attachment", *staged, order.file_name, order.mime,
                                                             std::nullopt, client_core::store::to_bytes(*preview),
                                                             job.now_ms);
    if (!queued) {
        std::error_code ignored;
        fs::remove(*staged, ignored);
        return tl::unexpected("Локальная очередь: " + store_error_text(queued.error()));
    }
    // The row is queued: whatever happens now, the sync loop carries it on.
    on_queued();
    // Checked after queuing on purpose of the order above: a runtime that cannot start gives an
    // error text, but the message is already stored and is not lost. Moved to the top, the same
    // failure would leave nothing queued.
    if (auto runtime = job.services->worker_runtime(); !runtime) return tl::unexpected(runtime.error());
    return send_attachment_task(job);
}

// ---- open ----

struct OpenOutcome {
    // The file URL of the decrypted copy in the cache, as text, ready for the viewer's source
    // property.
    QString url;
};

// `cache_dir` is kept beside `cache_file` because the worker has to create the folder before it
// can look for or write the file.
struct OpenOrder {
    MediaJob job;
    fs::path cache_dir;
    fs::path cache_file;
};

// `kind` and `name` were taken from the row when the user opened it. They are passed along rather
// than read again, since the index may point at another message by the time the download ends.
void apply_open_attachment_result(ChatBackend& backend, const OperationResult<OpenOutcome>& outcome,
                                  const QString& kind, const QString& name) {
    finish_busy(backend);
    if (!outcome) {
        backend.report_failure(from_utf8(outcome.error()));
        return;
    }
    // The viewer is opened after its source, kind and name are set, so it does not appear with the
    // values of the attachment shown before. A failure returns above and leaves the viewer as it
    // was.
    backend.setMedia_viewer_source(outcome->url);
    backend.setMedia_viewer_kind(kind);
    backend.setMedia_viewer_name(name);
    backend.setMedia_viewer_open(true);
    backend.setStatus(QStringLiteral("Вложение готово"));
}

// Creates the cache folder, downloads only on a cache miss, and answers with the URL of the cached
// file.
OperationResult<OpenOutcome> open_attachment_worker(const OpenOrder& order) {
    std::error_code ec;
    fs::create_directories(order.cache_dir, ec);
    if (ec) return tl::unexpected("Кэш вложений: " + os_error_text(ec));
    // A file at the cache path is always complete: it is renamed into place after a verified write.
    if (!fs::is_regular_file(order.cache_file, ec)) {
        // Reached only on a miss. A file already in the cache opens without the runtime or the
        // network, so it also works offline. An error of the check itself counts as a miss.
        if (auto runtime = order.job.services->worker_runtime(); !runtime) return tl::unexpected(runtime.error());
        if (auto opened = open_attachment_task(order.job, order.cache_file); !opened)
            return tl::unexpected(opened.error());
    }
    // Applies to a cache hit as well: a relative path would give a URL that does not name one
    // definite file.
    if (!order.cache_file.is_absolute()) return tl::unexpected(std::string("Не удалось открыть локальный файл"));
    return OpenOutcome{QUrl::fromLocalFile(QString::fromStdString(order.cache_file.string())).toString()};
}

// ---- save ----

void apply_save_attachment_result(ChatBackend& backend, const OperationResult<bool>& saved) {
    finish_busy(backend);
    if (saved) backend.report_success(QStringLiteral("Файл сохранён"));
    else backend.report_failure(from_utf8(saved.error()));
}

// The destination is written straight from the download, without a look at the viewer's cache. The
// value is true on each success and carries no further meaning; what matters is whether there is
// an error.
OperationResult<bool> save_attachment_worker(const MediaJob& job, const fs::path& destination) {
    if (auto runtime = job.services->worker_runtime(); !runtime) return tl::unexpected(runtime.error());
    if (auto saved = save_attachment_task(job, destination); !saved) return tl::unexpected(saved.error());
    return true;
}

// The conversation's peer device, or failing that any member device but this one; a store
// error counts as none.
bool has_recipient(const store::ClientStore& db, const store::Uuid& conversation, const store::Uuid& self) {
    // A failed peer lookup does not end the search: it falls through to the member list, just like
    // a conversation with no stored peer.
    auto peer = store::conversation_peer_device(db, conversation);
    if (peer && *peer) return true;
    auto members = store::conversation_member_devices(db, conversation);
    if (!members) return false;
    // A list holding only this device gives false; this device and one other give true. An empty
    // list gives false.
    return std::any_of(members->begin(), members->end(), [&](const store::Uuid& m) { return !(m == self); });
}

// Notes stay on this device and hold text only; a file or voice note there is refused before
// anything is staged, since uploading it would send it.
bool refused_in_notes(ChatBackend& backend) {
    // True tells the caller to stop, and the reason has been reported by then. When it cannot be
    // determined whether the chat is the notes, the answer is a refusal as well, since going on
    // might send something that was meant to stay here.
    const auto notes = selected_is_notes(backend);
    if (!notes) {
        backend.report_failure(QStringLiteral("Не удалось определить чат · ничего не отправлено"));
        return true;
    }
    if (!*notes) return false;
    backend.report_failure(QStringLiteral("В Избранном хранится только текст: файлы и голосовые сюда не сохраняются"));
    return true;
}

}  // namespace

// Every refusal comes before setBusy, so an early return leaves no busy mark behind. Staging, the
// preview and the queue row are left to the worker, which keeps file copying off the GUI thread.
void send_attachment(ChatBackend& backend, const QString& local_path) {
    if (refused_in_notes(backend)) return;
    const auto path = local_path_from_url(local_path);
    if (!path) {
        backend.report_failure(QStringLiteral("Выберите локальный файл"));
        return;
    }
    const QFileInfo info(*path);  // follows links
    if (!info.exists()) {
        backend.report_failure(QStringLiteral("Не удалось открыть выбранный файл"));
        return;
    }
    // An empty file is refused along with one that is too large: sizes 1 to 536870912 pass, 0 does
    // not.
    if (info.size() < 1 || info.size() > kMaxAttachmentBytes) {
        backend.report_failure(QStringLiteral("Размер файла должен быть от 1 байта до 512 МБ"));
        return;
    }
    // The encryption refuses some names (a tab, "..", a slash); such a row would only fail its
    // attempts, so the same rule refuses it here.
    const std::string name = to_utf8(info.fileName());
    if (info.fileName().isEmpty() || !crypto::normalize_attachment_file_name(name)) {
        backend.report_failure(QStringLiteral("Некорректное имя файла"));
        return;
    }
    auto job = media_job(backend);
    if (!job) return;
    // A new id for a new message. It names the staged file, the queue row and later the outbox
    // row, which is how the worker finds its own message among others.
    job->client_event_id = client_core::store::Uuid::random_v4();
    SendAttachmentOrder order{std::move(*job), fs::path(path->toStdString()), name,
                              static_cast<std::uint64_t>(info.size()), mime_type_for_path(path->toStdString())};
    backend.setBusy(true);
    backend.setStatus(QStringLiteral("Сохраняем файл в очередь…"));
    spawn_operation_thread(
        backend,
        [order = std::move(order)](GuiQueue& queue) {
            // The queued row, with its preview, shows while the upload runs.
            return send_attachment_worker(order, [&queue] { queue.post([](ChatBackend& b) { reload_models(b); }); });
        },
        [](ChatBackend& b, OperationResult<bool> r) { apply_send_attachment_result(b, r); });
}

// A sent attachment goes through the cache and a worker; one still in the queue can show only its
// preview, at once and on this thread. A row without a media kind is ignored silently.
void open_attachment(ChatBackend& backend, int index) {
    const LocalMessage* row = row_at(backend, index);
    if (!row) return;
    const auto info = attachment_details::message_attachment_info(*row);
    if (!info || info->media_kind.empty()) return;
    const QString kind = from_utf8(info->media_kind);
    // The viewer's title: a body that names no file is shown as "attachment".
    const QString name = from_utf8(attachment_details::attachment_file_name(*row));
    // The full file of a queued message is not fetched here. The thumbnail is already at hand as a
    // data URL, so the viewer opens without a worker and without the busy mark.
    if (row->pending) {
        if (!info->thumbnail_data_url) {
            backend.report_failure(QStringLiteral("Полный файл станет доступен после отправки"));
            return;
        }
        backend.setMedia_viewer_source(from_utf8(*info->thumbnail_data_url));
        backend.setMedia_viewer_kind(kind);
        backend.setMedia_viewer_name(name);
        backend.setMedia_viewer_open(true);
        return;
    }
    auto job = media_job(backend);
    if (!job) return;
    job->client_event_id = row->client_event_id;
    job->raw_body = raw_text(*row);
    const fs::path cache_dir = media_cache_dir(job->store);
    // Named by message id, so opening the same message again finds the earlier download, and two
    // messages with files of the same name do not share a cache entry.
    const fs::path cache_file = cache_dir / (row->client_event_id.to_string() + "." + cache_extension(to_utf8(name)));
    backend.setBusy(true);
    backend.setStatus(QStringLiteral("Загружаем защищённое вложение…"));
    spawn_operation_thread(
        backend, [order = OpenOrder{std::move(*job), cache_dir, cache_file}] { return open_attachment_worker(order); },
        [kind, name](ChatBackend& b, OperationResult<OpenOutcome> r) { apply_open_attachment_result(b, r, kind, name); });
}

// Works on sent attachments only. The destination must be a local file URL, and the busy mark goes
// up after the last check.
void save_attachment(ChatBackend& backend, int index, const QString& destination_path) {
    const LocalMessage* row = row_at(backend, index);
    if (!row || row->content_kind != "attachment") return;
    if (row->pending) {
        backend.report_failure(QStringLiteral("Файл ещё находится в офлайн-очереди"));
        return;
    }
    auto job = media_job(backend);
    if (!job) return;
    const auto destination = local_path_from_url(destination_path);
    if (!destination) {
        backend.report_failure(QStringLiteral("Выберите папку для сохранения файла"));
        return;
    }
    job->client_event_id = row->client_event_id;
    job->raw_body = raw_text(*row);
    backend.setBusy(true);
    backend.setStatus(QStringLiteral("Скачиваем и проверяем файл…"));
    spawn_operation_thread(
        backend,
        [job = std::move(*job), target = fs::path(destination->toStdString())] { return save_attachment_worker(job, target); },
        [](ChatBackend& b, OperationResult<bool> r) { apply_save_attachment_result(b, r); });
}

// A note still waiting in the offline queue is accepted too: its decrypted copy may be cached.
void transcribe_voice(ChatBackend& backend, int index) {
    const auto& state = backend.state();
    const auto row = static_cast<std::size_t>(std::max(index, 0));
    if (row >= state.timeline.messages.size()) return;
    const store::LocalMessage& message = state.timeline.messages[row];
    if (message.content_kind != "voice") {
        // A wrong row type only sets the status line here, while play_voice ignores it without a
        // word.
        backend.setStatus(QStringLiteral("Для транскрипции выберите голосовое сообщение"));
        return;
    }
    if (!state.conversations.selected_conversation || !state.store || !state.session.access_token || !state.session.e2ee_key) return;
    const auto device = parse_store_uuid(QStringView(state.session.device_id));
    if (!device) return;
    // The voice part is the same PlayVoiceJob that play_voice builds, so both find the decrypted
    // note under the same message id.
    TranscribeJob job{PlayVoiceJob{*state.store, to_utf8(*state.session.access_token), *device, *state.session.e2ee_key,
                                   *state.conversations.selected_conversation, message.client_event_id,
                                   std::string(message.raw_body.begin(), message.raw_body.end()),
                                   backend.shared_services()},
                      to_utf8(state.preferences.language), state.media.asr_settings};
    // An empty data folder means the folder that holds the store file: a store at
    // /data/app/chat.db gives /data/app. This has to be settled before the two installed checks
    // below, which look at the same settings.
    if (job.asr.data_folder.empty()) job.asr.data_folder = state.store->path().parent_path();
    backend.setStatus(QStringLiteral("Локальная транскрипция · подготовка модели…"));
    // Must come before the worker is spawned: its stage reports and its result look for the run
    // entry made here. The first stage is recognizing only if both model and engine are present.
    begin_transcription(backend, message.client_event_id,
                        asr::asr_model_installed(job.asr) && asr::asr_engine_installed(job.asr)
                            ? TranscriptStage::recognizing
                            : TranscriptStage::downloading);
    spawn_transcribe_voice_worker(backend, std::move(job));
}

// Hidden first and emptied afterwards, the reverse of opening, so the viewer is not left open on
// an empty source.
void close_attachment_viewer(ChatBackend& backend) {
    backend.setMedia_viewer_open(false);
    backend.setMedia_viewer_source(QString());
    backend.setMedia_viewer_kind(QString());
    backend.setMedia_viewer_name(QString());
}

void play_voice(ChatBackend& backend, int index) {
    const auto& state = backend.state();
    const auto row = static_cast<std::size_t>(std::max(index, 0));
    if (row >= state.timeline.messages.size()) return;
    const store::LocalMessage& message = state.timeline.messages[row];
    if (message.content_kind != "voice") return;
    // Unlike transcribe_voice, playback refuses a queued note instead of trying the cache.
    if (message.pending) {
        backend.report_failure(QStringLiteral("Голосовое ещё находится в офлайн-очереди"));
        return;
    }
    if (!state.conversations.selected_conversation || !state.store || !state.session.access_token || !state.session.e2ee_key) return;
    const auto device = parse_store_uuid(QStringView(state.session.device_id));
    if (!device) return;
    PlayVoiceJob job{*state.store,
                     to_utf8(*state.session.access_token),
                     *device,
                     *state.session.e2ee_key,
                     *state.conversations.selected_conversation,
                     message.client_event_id,
                     std::string(message.raw_body.begin(), message.raw_body.end()),
                     backend.shared_services()};
    // The index serves the player's display; the worker finds the note by its message id, which
    // stays right if the rows shift.
    backend.setVoice_player_index(index);
    backend.setStatus(QStringLiteral("Загружаем и расшифровываем голосовое…"));
    spawn_play_voice_worker(backend, std::move(job));
}

void start_voice_recording(ChatBackend& backend) {
    auto& state = backend.state_mut();
    // `recording` stays up after finish or cancel until the worker reports, so a new start in that
    // interval is ignored and two recordings cannot overlap.
    if (state.media.recording) return;
    if (!state.conversations.selected_conversation) {
        backend.report_failure(QStringLiteral("Сначала создайте или выберите чат"));
        return;
    }
    if (!state.store || !state.session.access_token) return;
    if (!state.session.e2ee_key) {
        backend.report_failure(QStringLiteral("Хранилище E2EE недоступно"));
        return;
    }
    const auto device = parse_store_uuid(QStringView(state.session.device_id));
    if (!device) return;
    if (refused_in_notes(backend)) return;
    // Checked before recording begins, so the user does not speak a note that has nobody to
    // receive it.
    if (!has_recipient(*state.store, *state.conversations.selected_conversation, *device)) {
        backend.report_failure(QStringLiteral("Для этого чата не сохранены участники"));
        return;
    }
    // A new set for each recording, so a cancel mark from an earlier one does not carry over. The
    // state and the job hold copies whose marks are reached through pointers; that is how finish
    // and cancel signal the running recorder.
    VoiceRecordingFlags flags;
    state.media.voice_recording_flags = flags;
    backend.setRecording(true);
    backend.setStatus(QStringLiteral("Запись голосового · отпустите для отправки"));
    spawn_voice_note_worker(backend, VoiceNoteJob{flags, *state.store, *state.conversations.selected_conversation,
                                                  to_utf8(*state.session.access_token), *device, *state.session.e2ee_key,
                                                  backend.shared_services()});
}

// The direction follows `recording`, so a toggle while a finished note is still being sent goes to
// finish again and does not start a new recording.
void toggle_voice_recording(ChatBackend& backend) {
    if (backend.state().media.recording) finish_voice_recording(backend);
    else start_voice_recording(backend);
}

// Both leave `recording` set: only the worker's result lowers it.
void finish_voice_recording(ChatBackend& backend) {
    const auto& state = backend.state();
    if (!state.media.recording) return;
    // Only `active` is lowered. `cancelled` stays unset, and that is what tells a finished note
    // from a discarded one.
    if (state.media.voice_recording_flags) state.media.voice_recording_flags->active->store(false);
    backend.setStatus(QStringLiteral("Шифруем и отправляем голосовое…"));
}

// The cancel mark goes first, so a recorder stopped by it always finds it set.
void cancel_voice_recording(ChatBackend& backend) {
    const auto& state = backend.state();
    if (!state.media.recording) return;
    if (state.media.voice_recording_flags) {
        state.media.voice_recording_flags->cancelled->store(true);
        state.media.voice_recording_flags->active->store(false);
    }
    backend.setStatus(QStringLiteral("Запись отменена"));
}

// Changes no state; a name outside the five does nothing.
void play_ui_sound(const ChatBackend& backend, const QString& kind) {
    play_interface_sound(to_utf8(kind), backend.services().audio);
}

}  // namespace quoralin::backend

// Attachments, the media viewer, voice notes and interface sounds.
#include "quoralin/backend/audio_services.hpp"
#include "quoralin/backend/backend_operations.hpp"
#include "quoralin/backend/operations_common.hpp"
#include "quoralin/backend/store_text.hpp"
#include "quoralin/backend/transcription.hpp"
#include "quoralin/backend/voice_note.hpp"
#include "quoralin/backend/voice_playback.hpp"

#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <optional>

#include <quoralin/store/conversations.hpp>

namespace quoralin::backend {
namespace {

// Checks requests to attach, play, transcribe or record media, and hands voice work to background
// workers. Each voice operation first tests the row or recording state, then the chat and session
// values, and only then fills a job and spawns its worker. Recording is steered through flags kept
// in backend state: starting creates them, and finishing or cancelling signals the worker through
// them. Refusals the user can act on set a status text; several others return silently.
constexpr qint64 kMaxAttachmentBytes = 536870912;

// Only a URL that Qt calls a local file gives a path; a bare path does not.
std::optional<QString> local_path_from_url(const QString& text) {
    const QUrl url(text);
    if (!url.isLocalFile()) return std::nullopt;
    QString path = url.toLocalFile();
    if (path.isEmpty()) return std::nullopt;
    return path;
}

// The conversation's peer device, or failing that any member device but this one; a store
// error counts as none.
bool has_recipient(const store::ClientStore& db, const store::Uuid& conversation, const store::Uuid& self) {
    auto peer = store::conversation_peer_device(db, conversation);
    // Two tests: the lookup succeeded, and it found a device.
    if (peer && *peer) return true;
    auto members = store::conversation_member_devices(db, conversation);
    if (!members) return false;
    // A member list holding only this device gives false, as there is nobody else to send to.
    return std::any_of(members->begin(), members->end(), [&](const store::Uuid& m) { return !(m == self); });
}

}  // namespace

void send_attachment(ChatBackend& backend, const QString& local_path) {
    const auto path = local_path_from_url(local_path);
    if (!path) {
        backend.setStatus(QStringLiteral("Выберите локальный файл"));
        return;
    }
    const QFileInfo info(*path);  // follows links
    if (!info.exists()) {
        backend.setStatus(QStringLiteral("Не удалось открыть выбранный файл"));
        return;
    }
    // Both ends are inclusive. The limit is 512 × 1024 × 1024 = 536870912 bytes, so a file of
    // exactly that size passes and one byte more is refused, as is an empty file.
    if (info.size() < 1 || info.size() > kMaxAttachmentBytes) {
        backend.setStatus(QStringLiteral("Размер файла должен быть от 1 байта до 512 МБ"));
        return;
    }
    // A path ending in a slash, such as "/tmp/", can exist and have a size yet has no file name.
    if (info.fileName().isEmpty()) {
        backend.setStatus(QStringLiteral("Некорректное имя файла"));
        return;
    }
    // Without a selected conversation or a session nothing more happens.
}

// Not built yet.
void save_attachment(ChatBackend&, int, const QString&) {}
void open_attachment(ChatBackend&, int) {}

// A note still waiting in the offline queue is accepted too: its decrypted copy may be cached.
void transcribe_voice(ChatBackend& backend, int index) {
    const auto& state = backend.state();
    const auto row = static_cast<std::size_t>(std::max(index, 0));
    if (row >= state.messages.size()) return;
    const store::LocalMessage& message = state.messages[row];
    if (message.content_kind != "voice") {
        backend.setStatus(QStringLiteral("Для транскрипции выберите голосовое сообщение"));
        return;
    }
    // Missing session values end the request without a status text; the dereferences below rely on
    // this check.
    if (!state.selected_conversation || !state.store || !state.access_token || !state.e2ee_key) return;
    const auto device = parse_store_uuid(QStringView(state.device_id));
    if (!device) return;
    // The initializers are positional, so their order must match the job's fields. The raw body is
    // copied into a new string, so the job does not depend on the row's own bytes.
    TranscribeJob job{PlayVoiceJob{*state.store, to_utf8(*state.access_token), *device, *state.e2ee_key,
                                   *state.selected_conversation, message.client_event_id,
                                   std::string(message.raw_body.begin(), message.raw_body.end())},
                      to_utf8(state.language), state.asr_settings};
    // An unset data folder defaults to the one holding the store file: for a store at
    // /data/app/chat.db that is /data/app. Only the job's settings change, not those in the state.
    if (job.asr.data_folder.empty()) job.asr.data_folder = state.store->path().parent_path();
    backend.setStatus(QStringLiteral("Локальная транскрипция · подготовка модели…"));
    spawn_transcribe_voice_worker(backend, std::move(job));
}

void close_attachment_viewer(ChatBackend& backend) {
    backend.setMedia_viewer_open(false);
    backend.setMedia_viewer_source(QString());
    backend.setMedia_viewer_kind(QString());
    backend.setMedia_viewer_name(QString());
}

void play_voice(ChatBackend& backend, int index) {
    const auto& state = backend.state();
    const auto row = static_cast<std::size_t>(std::max(index, 0));
    if (row >= state.messages.size()) return;
    const store::LocalMessage& message = state.messages[row];
    if (message.content_kind != "voice") return;
    // Playback refuses a queued note, while transcribe_voice accepts one.
    if (message.pending) {
        backend.setStatus(QStringLiteral("Голосовое ещё находится в офлайн-очереди"));
        return;
    }
    if (!state.selected_conversation || !state.store || !state.access_token || !state.e2ee_key) return;
    const auto device = parse_store_uuid(QStringView(state.device_id));
    if (!device) return;
    PlayVoiceJob job{*state.store,
                     to_utf8(*state.access_token),
                     *device,
                     *state.e2ee_key,
                     *state.selected_conversation,
                     message.client_event_id,
                     std::string(message.raw_body.begin(), message.raw_body.end())};
    // Set only after every check has passed, so a refused request leaves the player on its earlier
    // row.
    backend.setVoice_player_index(index);
    backend.setStatus(QStringLiteral("Загружаем и расшифровываем голосовое…"));
    spawn_play_voice_worker(backend, std::move(job));
}

void start_voice_recording(ChatBackend& backend) {
    auto& state = backend.state_mut();
    // A second start would replace the flags in the state, and finish or cancel could no longer
    // reach the first recorder.
    if (state.recording) return;
    if (!state.selected_conversation) {
        backend.setStatus(QStringLiteral("Сначала создайте или выберите чат"));
        return;
    }
    if (!state.store || !state.access_token) return;
    if (!state.e2ee_key) {
        backend.setStatus(QStringLiteral("Хранилище E2EE недоступно"));
        return;
    }
    const auto device = parse_store_uuid(QStringView(state.device_id));
    if (!device) return;
    // Checked before recording begins, so nobody records a note that has no recipient.
    if (!has_recipient(*state.store, *state.selected_conversation, *device)) {
        backend.setStatus(QStringLiteral("Для этого чата не сохранены участники"));
        return;
    }
    VoiceRecordingFlags flags;
    // The state and the job get the same flags, which is how finish_voice_recording and
    // cancel_voice_recording reach the running worker. They are stored before the worker is
    // spawned.
    state.voice_recording_flags = flags;
    backend.setRecording(true);
    backend.setStatus(QStringLiteral("Запись голосового · отпустите для отправки"));
    spawn_voice_note_worker(backend, VoiceNoteJob{flags, *state.store, *state.selected_conversation,
                                                  to_utf8(*state.access_token), *device, *state.e2ee_key});
}

void toggle_voice_recording(ChatBackend& backend) {
    // Finishing leaves `recording` set, so another toggle before the worker's result finishes
    // again instead of starting a new recording.
    if (backend.state().recording) finish_voice_recording(backend);
    else start_voice_recording(backend);
}

// Both leave `recording` set: only the worker's result lowers it.
void finish_voice_recording(ChatBackend& backend) {
    const auto& state = backend.state();
    if (!state.recording) return;
    // Lowers only the active flag; cancelled stays untouched, which is what sets sending apart
    // from discarding.
    if (state.voice_recording_flags) state.voice_recording_flags->active->store(false);
    backend.setStatus(QStringLiteral("Шифруем и отправляем голосовое…"));
}

// The cancel mark goes first, so a recorder stopped by it always finds it set.
void cancel_voice_recording(ChatBackend& backend) {
    const auto& state = backend.state();
    if (!state.recording) return;
    if (state.voice_recording_flags) {
        state.voice_recording_flags->cancelled->store(true);
        state.voice_recording_flags->active->store(false);
    }
    backend.setStatus(QStringLiteral("Запись отменена"));
}

// Changes no state; a name outside the five does nothing.
void play_ui_sound(const ChatBackend&, const QString& kind) { play_interface_sound(to_utf8(kind)); }

}  // namespace quoralin::backend

/*
 * Records a voice note on a worker, stages the audio on disk, queues it for upload and then tries
 * to send it. The job is owned by the worker's closure, and results reach ChatBackend through
 * closures posted to the GUI queue. The order inside the worker matters: the file is synced before
 * the queue entry is made, and the entry exists before the sender runs, so a failed send still
 * leaves a note that can go out later. The shared recording flags link the running capture to the
 * state held by the GUI, and apply_voice_note_result clears them at the end.
 */
#include "quoralin/backend/voice_note.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>

#include <quoralin/records/json_writer.hpp>

#include <quoralin/store/queues.hpp>

#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/chat_backend.hpp"
#include "media/media_tasks.hpp"
#include "quoralin/backend/model_reload.hpp"
#include "quoralin/backend/store_text.hpp"
#include "quoralin/backend/user_texts.hpp"
#include "quoralin/backend/worker.hpp"

namespace quoralin::backend {
namespace {

namespace store = client_core::store;

// The bound itself is accepted: 999 ms is refused, 1000 ms goes out.
constexpr std::uint32_t kMinDurationMs = 1000;

// Everything after the recording: the order of these decisions fixes the status shown.
// `on_queued` runs once the note is in the offline queue, before any network step.
OperationResult<VoiceNoteOutcome> store_and_send(const VoiceNoteJob& job, const audio::RecordedVoiceNote& note,
                                                 const std::function<void()>& on_queued) {
    // Tested before the length, so a short recording that was also cancelled reports the cancel.
    // Both tests come before anything is written, so neither leaves a file or a queue entry
    // behind.
    if (job.flags.cancelled->load()) return tl::unexpected(std::string("Запись отменена"));
    if (note.duration_ms < kMinDurationMs) return tl::unexpected(std::string("Голосовое слишком короткое"));
    // One id names the staged file, the queue entry and the send job, which is what ties the three
    // together.
    const store::Uuid id = store::Uuid::random_v4();
    // Read once and used for both the queue entry and the send job, so the two carry the same
    // time.
    const std::int64_t created_ms = now_epoch_ms();
    auto staged = stage_voice_note(job.store, id, note.wav, "wav");
    if (!staged) return tl::unexpected(staged.error());
    std::string preview;
    // A 2500 ms note gives {"duration_ms":2500}. The span below only views this string, so the
    // string must stay alive and unchanged until the enqueue call returns.
    records::JsonWriter(preview).begin_object().integer("duration_ms", note.duration_ms).end_object();
    const std::span<const std::uint8_t> preview_bytes(reinterpret_cast<const std::uint8_t*>(preview.data()), preview.size());
    auto queued = store::enqueue_pending_upload(job.store, id, job.conversation_id, "voice", *staged, "voice.wav",
                                                "audio/wav", note.duration_ms, preview_bytes, created_ms);
    // With no queue entry, nothing refers to the staged file, so it is removed. The error_code
    // overload keeps a failed removal from throwing and hiding the queue error.
    if (!queued) {
        std::error_code ignored;
        std::filesystem::remove(*staged, ignored);
        return tl::unexpected("Локальная очередь: " + store_error_text(queued.error()));
    }
    // From here on the note is durable: a failure below leaves it queued for the sync loop.
    on_queued();
    MessageSendJob send{job.store, job.access_token, job.device_id, job.e2ee_key, created_ms, id, job.services};
    auto delivered = job.services->voice_note_sender(send);
    if (!delivered) return tl::unexpected(delivered.error());
    // A false `delivered` is still a success here: the note is queued, and voice_note_status words
    // it as waiting for the network.
    return VoiceNoteOutcome{note.duration_ms, *delivered};
}

}  // namespace

// Writes the bytes to "<id>.<label>" in the outbox media directory and returns the path only after
// fsync has succeeded. A failed write or sync removes the partial file. The label acts as the
// extension, so "wav" gives "<id>.wav".
OperationResult<std::filesystem::path> stage_voice_note(const store::ClientStore& db, const store::Uuid& client_event_id,
                                                        std::span<const std::uint8_t> wav, std::string_view label) {
    auto dir = store::outbox_media_dir(db.path());
    if (!dir) return tl::unexpected(failure_text(dir.error()));
    const std::filesystem::path path = *dir / (client_event_id.to_string() + "." + std::string(label));
    // Mode 0600 limits the file to its owner, O_TRUNC replaces an earlier file of the same name,
    // and O_CLOEXEC keeps the descriptor out of programs started by exec.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return tl::unexpected("Запись в офлайн-очередь: " + os_error_text(errno));
    std::size_t done = 0;
    // One write may take fewer bytes than asked. For 100000 bytes, if the first call takes 65536,
    // the next starts at that offset and asks for 34464. An empty span skips the loop and leaves
    // an empty file.
    while (done < wav.size()) {
        const ssize_t n = ::write(fd, wav.data() + done, wav.size() - done);
        // A signal arrived before any byte was written; `done` is unchanged, so the same range is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so EIO is used for it. The code is saved now because
            // close and remove may change errno.
            const int code = n < 0 ? errno : EIO;
            ::close(fd);
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            return tl::unexpected("Запись в офлайн-очередь: " + os_error_text(code));
        }
        done += static_cast<std::size_t>(n);
    }
    const bool synced = ::fsync(fd) == 0;
    // Saved before close can overwrite it; it has meaning only when the sync failed.
    const int sync_error = errno;
    ::close(fd);
    if (!synced) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return tl::unexpected("Фиксация голосового: " + os_error_text(sync_error));
    }
    return path;
}

// Repacks the send job for the shared media task. The two empty slots are the conversation id and
// the raw body, which builtin_play_voice_task fills for playback.
OperationResult<bool> builtin_send_voice_note(const MessageSendJob& job) {
    return send_voice_note_task(
        MediaJob{job.store, job.access_token, job.device_id, job.e2ee_key, {}, job.client_event_id, job.started_at_ms, {},
                 job.services});
}

// A failure shows its own text as it is. A success shows the delivery state and the length with
// one decimal, so 2540 ms reads as 2.5.
QString voice_note_status(const OperationResult<VoiceNoteOutcome>& outcome) {
    if (!outcome) return from_utf8(outcome.error());
    const QString seconds = QString::number(static_cast<float>(outcome->duration_ms) / 1000.0f, 'f', 1);
    return (outcome->delivered ? QStringLiteral("Голосовое доставлено в облако · ")
                               : QStringLiteral("Голосовое сохранено · ждёт сеть · ")) +
           seconds + QStringLiteral(" с");
}

void apply_voice_note_result(ChatBackend& backend, const OperationResult<VoiceNoteOutcome>& outcome) {
    // This is a reference into the backend state, so the cancel flag has to be read before the
    // reset below empties the pointer.
    const auto& flags = backend.state().media.voice_recording_flags;
    const bool cancelled = flags && flags->cancelled->load();
    backend.state_mut().media.voice_recording_flags.reset();
    backend.setRecording(false);
    // A cancel the person made themselves is no failure to show.
    if (!outcome && !cancelled) backend.report_failure(voice_note_status(outcome));
    else backend.setStatus(voice_note_status(outcome));
    // Runs after a failure too, since a send that failed may have left a newly queued note to
    // show.
    reload_models(backend);
}

// Moves the status on to sending when the size limit, not the person, ended the capture. Comparing
// the `active` pointers ties the event to its own recording: if it arrives after another recording
// has begun, the pointers differ and it is ignored.
void apply_voice_capture_ended(ChatBackend& backend, const std::shared_ptr<std::atomic<bool>>& active) {
    const auto& flags = backend.state().media.voice_recording_flags;
    // A release or a cancel that came first has said what happens.
    if (!flags || flags->active != active || !active->load() || flags->cancelled->load()) return;
    // This also makes a repeat of the same event return at the check above.
    active->store(false);
    backend.setStatus(QStringLiteral("Шифруем и отправляем голосовое…"));
}

void spawn_voice_note_worker(ChatBackend& backend, VoiceNoteJob job) {
    // The worker's failure path ends in the same function as a normal result, so the recording
    // state is cleared there as well.
    auto failed = [](ChatBackend& b) { apply_voice_note_result(b, tl::unexpected(std::string(kRuntimeFailureText))); };
    spawn_worker(
        backend.qt_thread(),
        [job = std::move(job)](GuiQueue& queue) {
            const BackendServices& services = *job.services;
            auto note = audio::record_voice_note(*services.audio, *job.flags.active, services.voice_recorder_options);
            OperationResult<VoiceNoteOutcome> outcome = tl::unexpected(std::string());
            if (!note) {
                outcome = tl::unexpected(std::string(audio::record_failure_text(note.error())));
            } else {
                // Reaching the size limit ends the capture as a release does, and the note goes out.
                if (note->reached_size_limit)
                    queue.post([active = job.flags.active](ChatBackend& b) { apply_voice_capture_ended(b, active); });
                // The queued note shows in the timeline while its upload runs.
                outcome = store_and_send(job, *note, [&queue] { queue.post([](ChatBackend& b) { reload_models(b); }); });
            }
            // The outcome is moved into the closure because the worker's locals may be gone by the
            // time the GUI runs it.
            queue.post([outcome = std::move(outcome)](ChatBackend& b) { apply_voice_note_result(b, outcome); });
        },
        std::move(failed));
}

}  // namespace quoralin::backend

#include "media/media_tasks.hpp"

#include <optional>

#include <quoralin/platform/app_log.hpp>
#include <quoralin/transfer/downloads.hpp>
#include <quoralin/transfer/media_session.hpp>
#include <quoralin/transfer/uploads.hpp>
#include <quoralin/records/json.hpp>
#include <quoralin/store/queues.hpp>

#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/media_files.hpp"
#include "quoralin/backend/message_send.hpp"
#include "quoralin/backend/model_reload.hpp"

namespace quoralin::backend {
namespace {

namespace cc = client_core;
using records::Uuid;

Result<std::unique_ptr<cc::MediaSession>> open_session(const MediaJob& job) {
    return cc::MediaSession::open(job.store, job.services->target(), job.access_token, job.device_id,
                                  job.e2ee_key);
}

std::optional<cc::store::QueueState> own_row_state(const MediaJob& job) {
    auto own = cc::store::outbox_item_status(job.store, job.client_event_id);
    if (!own || !*own) return std::nullopt;
    return (*own)->state;
}

// Whether this message's own outbox row went out. A row another flush of this backend holds (the
// sync loop's pass, another operation's) is settled when that flush ends: the answer waits for it.
bool own_row_sent(const MediaJob& job) {
    std::optional<cc::store::QueueState> state;
    job.services->outbox_flushes->wait_while_held([&] {
        state = own_row_state(job);
        return state == cc::store::QueueState::in_flight;
    });
    return state == cc::store::QueueState::sent;
}

OperationResult<bool> send_task(const MediaJob& job, const std::function<std::string(const Error&)>& client_failure) {
    auto session = open_session(job);
    if (!session) return tl::unexpected(client_failure(session.error()));
    // The pass records the failures of its rows itself; an error that ended it is dropped.
    if (auto client = (*session)->client())
        (void)cc::upload_pending_media(*client, *job.services->uploads_in_flight, job.now_ms, 8);
    // The sync loop's pass may have taken this very row: its upload is this message's.
    cc::wait_for_running_upload(*job.services->uploads_in_flight, job.client_event_id);
    // Flushed at the present time: the loop may have written the outbox row after the invokable ran.
    MessageSendJob flush_job{job.store, job.access_token, job.device_id, job.e2ee_key,
                             std::max(job.now_ms, now_epoch_ms()), job.client_event_id, job.services};
    // A failed flush leaves the row queued for the loop; the log keeps why.
    if (auto flushed = run_flush_step(flush_job); !flushed)
        platform::log_line("outbox flush of " + job.client_event_id.to_string() + ": " + flushed.error().message);
    return own_row_sent(job);
}

}  // namespace

OperationResult<bool> send_attachment_task(const MediaJob& job) {
    return send_task(job, [](const Error& e) { return "E2EE: " + e.message(); });
}

OperationResult<bool> send_voice_note_task(const MediaJob& job) {
    return send_task(job, [](const Error&) { return std::string("Не удалось запустить E2EE"); });
}

OperationResult<void> open_attachment_task(const MediaJob& job, const std::filesystem::path& destination) {
    auto session = open_session(job);
    if (!session) return tl::unexpected("E2EE: " + session.error().message());
    const auto fail_with = [](const std::string& message) { return tl::unexpected("Загрузка вложения: " + message); };
    auto record = records::parse<records::AttachmentContent>(job.raw_body);
    if (!record) return fail_with("decode E2EE attachment metadata");
    // A failed write reports the system's message (write_file_atomically keeps it).
    auto written = write_file_atomically(destination, [&](const FileSink& sink) -> OperationResult<void> {
        auto done = cc::stream_attachment((*session)->general(), *record, job.conversation_id,
                                          job.client_event_id,
                                          [&](std::span<const std::uint8_t> piece) -> Status {
                                              if (!sink(piece)) return fail("write failed");
                                              return {};
                                          });
        if (!done) return tl::unexpected(done.error().message());
        return {};
    });
    if (!written) return fail_with(written.error());
    return {};
}

OperationResult<void> save_attachment_task(const MediaJob& job, const std::filesystem::path& destination) {
    auto session = open_session(job);
    if (!session) return tl::unexpected("E2EE: " + session.error().message());
    const auto download_failed = [](const std::string& message) { return tl::unexpected("Скачивание файла: " + message); };
    auto record = records::parse<records::AttachmentContent>(job.raw_body);
    if (!record) return download_failed("decode E2EE attachment metadata");
    // Streamed chunk by chunk into a temporary file renamed over the destination when complete:
    // only one chunk is in memory, and a failed save neither leaves a partial file nor harms a
    // file the user already had there.
    std::optional<std::string> download_error;
    auto written = write_file_atomically(
        destination,
        [&](const FileSink& sink) -> OperationResult<void> {
            bool sink_failed = false;
            auto done = cc::stream_attachment((*session)->general(), *record, job.conversation_id,
                                              job.client_event_id,
                                              [&](std::span<const std::uint8_t> piece) -> Status {
                                                  if (sink(piece)) return {};
                                                  sink_failed = true;
                                                  return fail("write failed");
                                              });
            if (done) return {};
            if (!sink_failed) download_error = done.error().message();
            return tl::unexpected(done.error().message());
        },
        FileAccess::as_new_file);
    if (written) return {};
    if (download_error) return download_failed(*download_error);
    return tl::unexpected("Сохранение файла: " + written.error());
}

OperationResult<std::vector<std::uint8_t>> play_voice_note_task(const MediaJob& job) {
    auto session = open_session(job);
    if (!session) return tl::unexpected(std::string("Не удалось запустить E2EE"));
    auto wav = cc::download_voice_note((*session)->general(), job.raw_body, job.conversation_id,
                                       job.client_event_id);
    if (!wav) return tl::unexpected("Не удалось расшифровать голосовое: " + wav.error().message());
    return std::move(*wav);
}

}  // namespace quoralin::backend

/*
 * Turns a request to play a voice note into the URL of a local WAV file. A worker looks in the
 * media cache, runs the play task on a miss and stores the bytes it returns; the GUI side then
 * gets either the URL or an error text. Because the file name is built from the note's id, later
 * plays of the same note can skip the task.
 */
#include "quoralin/backend/voice_playback.hpp"
#include "quoralin/backend/user_texts.hpp"

#include <QUrl>

#include <quoralin/records/content.hpp>
#include <quoralin/records/json.hpp>

#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/chat_backend.hpp"
#include "quoralin/backend/media_files.hpp"
#include "media/media_tasks.hpp"
#include "quoralin/backend/store_text.hpp"
#include "quoralin/backend/worker.hpp"

namespace quoralin::backend {
namespace {

namespace fs = std::filesystem;
namespace store = client_core::store;

}  // namespace

// The parse is only a check: its value is dropped and the raw body goes on to the task. A body
// that does not parse fails here, before the task starts.
OperationResult<std::vector<std::uint8_t>> builtin_play_voice_task(const PlayVoiceJob& job) {
    const std::string prefix = "Не удалось расшифровать голосовое: ";
    if (!records::parse<records::VoiceNoteContent>(job.raw_body)) return tl::unexpected(prefix + "decode E2EE voice-note metadata");
    return play_voice_note_task(MediaJob{job.store, job.access_token, job.device_id, job.e2ee_key, job.conversation_id,
                                         job.client_event_id, 0, job.raw_body, job.services});
}

fs::path voice_cache_file(const fs::path& cache_dir, const store::Uuid& id) {
    return cache_dir / ("voice-" + id.to_string() + ".wav");
}

OperationResult<fs::path> cached_voice_file(const PlayVoiceJob& job) {
    const fs::path dir = media_cache_dir(job.store);
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Catches a path that exists but is not a directory. `ec` ends up set in that case, so the one
    // check below covers both steps.
    if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return tl::unexpected("Кэш голосовых: " + os_error_text(ec));
    const fs::path file = voice_cache_file(dir, job.client_event_id);
    // A missing file and a failed lookup are both treated as a miss, since `ec` is not read again.
    if (!fs::is_regular_file(file, ec)) {
        // The runtime is asked for only on a miss, so a cached note plays even when none can be
        // had. The value is not used here; only its error matters.
        if (auto runtime = job.services->worker_runtime(); !runtime) return tl::unexpected(runtime.error());
        auto wav = job.services->play_voice_task(job);
        if (!wav) return tl::unexpected(wav.error());
        // Written under a name of its own and renamed into place only when complete, so a cut-off
        // write never looks like the note and two plays of one note never share a file.
        auto written = write_file_atomically(file, [&](const FileSink& sink) -> OperationResult<void> {
            // A refused write is returned as an error so that the caller below adds its cache
            // message to it.
            if (!sink(*wav)) return tl::unexpected(std::string("write failed"));
            return {};
        });
        if (!written)
            return tl::unexpected("Не удалось сохранить голосовое в кэш: " + written.error());
    }
    return file;
}

OperationResult<QString> prepare_voice_file(const PlayVoiceJob& job) {
    auto file = cached_voice_file(job);
    if (!file) return tl::unexpected(file.error());
    if (!file->is_absolute()) return tl::unexpected(std::string("Не удалось открыть голосовое из локального кэша"));
    return QUrl::fromLocalFile(QString::fromStdString(file->string())).toString(QUrl::FullyEncoded);
}

// A failure resets the player index to -1, so no row stays marked as playing. A success sets the
// source and leaves the index alone.
void apply_play_voice_result(ChatBackend& backend, const OperationResult<QString>& result) {
    if (!result) {
        backend.setVoice_player_index(-1);
        backend.report_failure(from_utf8(result.error()));
        return;
    }
    backend.setVoice_player_source(*result);
    backend.setStatus(QStringLiteral("Голосовое готово"));
}

void spawn_play_voice_worker(ChatBackend& backend, PlayVoiceJob job) {
    // Ends in the same function as a normal result, so the index is reset on this path too.
    auto failed = [](ChatBackend& b) { apply_play_voice_result(b, tl::unexpected(std::string(kRuntimeFailureText))); };
    spawn_worker(
        backend.qt_thread(),
        [job = std::move(job)](GuiQueue& queue) {
            OperationResult<QString> result = prepare_voice_file(job);
            queue.post([result = std::move(result)](ChatBackend& b) { apply_play_voice_result(b, result); });
        },
        std::move(failed));
}

}  // namespace quoralin::backend

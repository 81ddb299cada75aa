#include "quoralin/backend/transcription.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>

#include <quoralin/asr/asr.hpp>
#include <quoralin/store/account.hpp>
#include <quoralin/store/text.hpp>

#include "quoralin/backend/backend_services.hpp"
#include "quoralin/backend/chat_backend.hpp"
#include "quoralin/backend/model_reload.hpp"
#include "bridge/operations_common.hpp"
#include "quoralin/backend/store_text.hpp"
#include "quoralin/backend/worker.hpp"

namespace quoralin::backend {
namespace {

namespace fs = std::filesystem;

std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : ms;
}

OperationResult<std::vector<std::uint8_t>> read_voice_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (!in || in.bad()) return tl::unexpected(std::string("Кэш голосовых: не удалось прочитать ") + file.string());
    return bytes;
}

}  // namespace

OperationResult<std::string> transcribe_voice_task(const TranscribeJob& job) {
    auto model = asr::ensure_asr_model(job.asr);
    if (!model) return tl::unexpected(model.error());
    // The decrypted note the player uses: from the media cache, downloaded there when missing.
    auto file = cached_voice_file(job.voice);
    if (!file) return tl::unexpected(file.error());
    auto wav = read_voice_file(*file);
    if (!wav) return tl::unexpected(wav.error());
    auto engine = asr::ensure_asr_engine(job.asr);
    if (!engine) return tl::unexpected(engine.error());
    auto text = asr::run_local_asr(job.asr, *engine, *model, *wav, job.language);
    if (!text) return tl::unexpected(text.error());
    if (auto saved = client_core::store::save_voice_transcript(job.voice.store, job.voice.client_event_id, *text, now_ms());
        !saved)
        return tl::unexpected("Не удалось сохранить транскрипцию: " + saved.error().message());
    return *text;
}

void apply_transcription_result(ChatBackend& backend, const OperationResult<std::string>& result) {
    if (!result) {
        backend.setStatus(QStringLiteral("Транскрипция: ") + from_utf8(result.error()));
    } else {
        const auto trimmed = client_core::store::text::trim(*result);
        const auto characters = QString::fromUtf8(trimmed.data(), static_cast<qsizetype>(trimmed.size())).toUcs4().size();
        backend.setStatus(QStringLiteral("Транскрипция готова · %1 символов").arg(characters));
    }
    bump_transcript_revision(backend);
    reload_models(backend);
}

void spawn_transcribe_voice_worker(ChatBackend& backend, TranscribeJob job) {
    auto failed = [](ChatBackend& b) { apply_transcription_result(b, tl::unexpected(std::string(kRuntimeFailureText))); };
    spawn_worker(
        backend.qt_thread(),
        [job = std::move(job)](GuiQueue& queue) {
            OperationResult<std::string> result = [&]() -> OperationResult<std::string> {
                if (auto runtime = job.voice.services->worker_runtime(); !runtime) return tl::unexpected(runtime.error());
                return transcribe_voice_task(job);
            }();
            queue.post([result = std::move(result)](ChatBackend& b) { apply_transcription_result(b, result); });
        },
        std::move(failed));
}

}  // namespace quoralin::backend

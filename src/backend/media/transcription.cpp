/*
 * Turns a voice note into text with the local speech engine and keeps the state the interface
 * shows meanwhile. On the GUI thread begin_transcription records a run under the note's message
 * id, and the spawned worker then prepares model, note and engine, recognizes and saves. The
 * worker touches no backend state itself: it posts stage changes and one final result, which the
 * apply functions enter into the run and failure maps. The message_transcript functions read those
 * maps by row, and each change bumps a revision.
 */
#include "quoralin/backend/transcription.hpp"
#include "quoralin/backend/text_catalogue.hpp"
#include "quoralin/backend/user_texts.hpp"

#include <algorithm>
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
#include "bridge/bridge_guard.hpp"
#include "bridge/operations_common.hpp"
#include "quoralin/backend/store_text.hpp"
#include "quoralin/backend/worker.hpp"

namespace quoralin::backend {
namespace {

namespace fs = std::filesystem;

// Wall-clock time for the saved transcript. A clock set before 1970 would give a negative count,
// which is raised to 0.
std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : ms;
}

OperationResult<std::vector<std::uint8_t>> read_voice_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), {});
    // Catches a file that did not open. An empty file is no error here and gives an empty vector,
    // which goes on to the recognizer.
    if (!in || in.bad()) return tl::unexpected(std::string("Кэш голосовых: не удалось прочитать ") + file.string());
    return bytes;
}

}  // namespace

// Each step needs the one before it, and the first failure ends the run. `stage` is called on the
// worker's thread, so it must not touch the backend directly.
TranscriptionResult transcribe_voice_task(const TranscribeJob& job, const std::function<void(TranscriptStage)>& stage) {
    // Leaves missing_language empty, which selects the general failure text.
    auto fail = [](std::string reason) { return tl::unexpected(TranscriptFailure{std::move(reason), {}}); };
    // The callback may be empty, in which case the stages go unreported.
    auto enter = [&](TranscriptStage s) {
        if (stage) stage(s);
    };
    // Announced before the ensure call because that call is where the time is spent; with the
    // model installed the stage is left as it was.
    if (!asr::asr_model_installed(job.asr)) enter(TranscriptStage::downloading);
    auto model = asr::ensure_asr_model(job.asr);
    if (!model) return fail(model.error());
    // The decrypted note the player uses: from the media cache, downloaded there when missing.
    auto file = cached_voice_file(job.voice);
    if (!file) return fail(file.error());
    auto wav = read_voice_file(*file);
    if (!wav) return fail(wav.error());
    if (!asr::asr_engine_installed(job.asr)) enter(TranscriptStage::downloading);
    auto engine = asr::ensure_asr_engine(job.asr);
    if (!engine) return fail(engine.error());
    enter(TranscriptStage::recognizing);
    auto text = asr::run_local_asr_classified(job.asr, *engine, *model, *wav, job.language);
    if (!text) {
        // The language is passed on only for this kind of failure, so transcript_failure_text can
        // name it instead of showing the raw reason.
        const bool missing = text.error().kind == asr::RunFailure::language_not_installed;
        return tl::unexpected(TranscriptFailure{text.error().text, missing ? text.error().language : std::string()});
    }
    // Saved before success is reported. If the store refuses, the whole run fails and the
    // recognized text is not returned.
    if (auto saved = client_core::store::save_voice_transcript(job.voice.store, job.voice.client_event_id, *text, now_ms());
        !saved)
        return fail("Не удалось сохранить транскрипцию: " + store_error_text(saved.error()));
    return *text;
}

// "ru" and "en" have sentences of their own; "de" or an empty code falls through to the prefix and
// the engine's reason.
QString transcript_failure_text(const TranscriptFailure& failure, const QString& language) {
    if (failure.missing_language == "ru")
        return render_text(QStringLiteral("Распознавание русской речи недоступно в установленном движке"), language);
    if (failure.missing_language == "en")
        return render_text(QStringLiteral("Распознавание английской речи недоступно в установленном движке"), language);
    return render_text(QStringLiteral("Транскрипция: ") + from_utf8(failure.reason), language);
}

// The failure is stored as data and rendered on each call, so a change of the interface language
// also changes the text of an old failure.
QString message_transcript_failure(const ChatBackend& backend, int index) {
    const auto& state = backend.state();
    const auto row = static_cast<std::size_t>(std::max(index, 0));
    if (row >= state.timeline.messages.size()) return {};
    const auto& failures = state.media.transcript_failures;
    const auto found = failures.find(state.timeline.messages[row].client_event_id);
    return found == failures.end() ? QString() : transcript_failure_text(found->second, state.preferences.language);
}

// An empty string means that no run is going on for this row, or that there is no such row.
QString message_transcript_state(const ChatBackend& backend, int index) {
    const auto& state = backend.state();
    const auto row = static_cast<std::size_t>(std::max(index, 0));
    if (row >= state.timeline.messages.size()) return {};
    const auto& runs = state.media.transcriptions;
    const auto found = runs.find(state.timeline.messages[row].client_event_id);
    if (found == runs.end()) return {};
    return found->second.stage == TranscriptStage::downloading ? QStringLiteral("downloading")
                                                               : QStringLiteral("recognizing");
}

void begin_transcription(ChatBackend& backend, const store::Uuid& note, TranscriptStage stage) {
    auto& media = backend.state_mut().media;
    media.transcript_failures.erase(note);
    TranscriptRun& run = media.transcriptions[note];
    run.stage = stage;
    // Counts overlapping runs of one note. Two requests make it 2; the first result lowers it to 1
    // and the entry stays, the second brings it to 0 and removes it.
    ++run.runs;
    bump_transcript_revision(backend);
}

void apply_transcription_stage(ChatBackend& backend, const store::Uuid& note, TranscriptStage stage) {
    auto& runs = backend.state_mut().media.transcriptions;
    const auto found = runs.find(note);
    // A report for a run that has ended is dropped, and a repeated stage causes no needless
    // refresh.
    if (found == runs.end() || found->second.stage == stage) return;
    found->second.stage = stage;
    bump_transcript_revision(backend);
}

void apply_transcription_result(ChatBackend& backend, const store::Uuid& note, const TranscriptionResult& result) {
    auto& runs = backend.state_mut().media.transcriptions;
    // Every begun run must end here exactly once, or the note would stay marked as in progress.
    if (const auto found = runs.find(note); found != runs.end() && --found->second.runs <= 0) runs.erase(found);
    auto& failures = backend.state_mut().media.transcript_failures;
    if (!result) {
        failures.insert_or_assign(note, result.error());
        backend.report_failure(transcript_failure_text(result.error(), backend.state().preferences.language));
    } else {
        failures.erase(note);
        const auto trimmed = client_core::store::text::trim(*result);
        // Counts code points, not UTF-16 units: an emoji outside the basic plane counts as 1,
        // where QString::size would give 2.
        const auto characters = QString::fromUtf8(trimmed.data(), static_cast<qsizetype>(trimmed.size())).toUcs4().size();
        backend.setStatus(QStringLiteral("Транскрипция готова · %1 символов").arg(characters));
    }
    bump_transcript_revision(backend);
    reload_models(backend);
}

void spawn_transcribe_voice_worker(ChatBackend& backend, TranscribeJob job) {
    // Copied before `job` is moved into the worker, because the failure handler needs the id too.
    const store::Uuid note = job.voice.client_event_id;
    auto failed = [note](ChatBackend& b) {
        apply_transcription_result(b, note, tl::unexpected(TranscriptFailure{std::string(kRuntimeFailureText), {}}));
    };
    spawn_worker(
        backend.qt_thread(),
        [job = std::move(job)](GuiQueue& queue) {
            TranscriptionResult result = [&]() -> TranscriptionResult {
                // A runtime failure is returned as an ordinary result, so it also passes through
                // apply_transcription_result and releases the run.
                if (auto runtime = job.voice.services->worker_runtime(); !runtime)
                    return tl::unexpected(TranscriptFailure{runtime.error(), {}});
                return transcribe_voice_task(job, [&](TranscriptStage stage) {
                    queue.post([note = job.voice.client_event_id, stage](ChatBackend& b) {
                        apply_transcription_stage(b, note, stage);
                    });
                });
            }();
            queue.post([note = job.voice.client_event_id, result = std::move(result)](ChatBackend& b) {
                apply_transcription_result(b, note, result);
            });
        },
        std::move(failed));
}

}  // namespace quoralin::backend

// The namespace is spelled out because the plain name would find this member first.
QString ChatBackend::message_transcript_state(int index) const {
    return quoralin::backend::bridge_call("ChatBackend::message_transcript_state",
                                          [&] { return quoralin::backend::message_transcript_state(*this, index); });
}

QString ChatBackend::message_transcript_failure(int index) const {
    return quoralin::backend::bridge_call("ChatBackend::message_transcript_failure",
                                          [&] { return quoralin::backend::message_transcript_failure(*this, index); });
}

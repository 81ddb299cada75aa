// One engine run in a working folder of its own under the data folder: voice.wav in,
// transcript.txt out. The folder holds the decrypted note, so it goes when the run ends,
// whatever the outcome; what a killed run left is swept before the next run.
#include <system_error>
#include <utility>
#include <vector>

#include <quoralin/platform/child_process.hpp>
#include <quoralin/records/uuid.hpp>
#include <quoralin/store/text.hpp>

#include "files.hpp"
#include "quoralin/asr/asr.hpp"

namespace quoralin::asr {
namespace fs = std::filesystem;
namespace text = client_core::store::text;

namespace {

// A lock file in the data folder: every run holds it shared while its working folder exists;
// the sweep takes it exclusively without waiting, so it only ever sees folders whose run has
// ended.
constexpr const char* kRunsLock = "asr-work.lock";
constexpr std::string_view kWorkPrefix = "quoralin-asr-";

struct RemovedAtEnd {
    fs::path folder;
    explicit RemovedAtEnd(fs::path f) : folder(std::move(f)) {}
    RemovedAtEnd(const RemovedAtEnd&) = delete;
    RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
    ~RemovedAtEnd() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

tl::unexpected<RunError> failed(std::string text, std::string_view language) {
    return tl::unexpected(RunError{RunFailure::other, std::move(text), std::string(language)});
}

// The engine tells a language it has no model for only in its error text, one fixed line:
// told apart here, where that text comes back, and nowhere else.
bool says_language_missing(std::string_view error, std::string_view language) {
    const std::string line = "no speech model for language \"" + std::string(language) + "\"";
    return error.find(line) != std::string_view::npos;
}

}  // namespace

void sweep_work_folders(const AsrSettings& s) {
    if (s.data_folder.empty()) return;
    const fs::path root = work_root(s);
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return;
    const auto alone = files::FolderLock::try_acquire(s.data_folder, kRunsLock);
    if (!alone) return;  // a run goes on, here or in another process: the next sweep comes later
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(root, ec))
        if (entry.path().filename().string().starts_with(kWorkPrefix)) left.push_back(entry.path());
    for (const auto& folder : left) {
        std::error_code gone;
        fs::remove_all(folder, gone);
    }
}

AsrResult<std::string> run_local_asr(const AsrSettings& s, const fs::path& engine, const fs::path& model,
                                     std::span<const std::uint8_t> wav, std::string_view language) {
    auto ran = run_local_asr_classified(s, engine, model, wav, language);
    if (!ran) return tl::unexpected(std::move(ran.error().text));
    return std::move(*ran);
}

Result<std::string, RunError> run_local_asr_classified(const AsrSettings& s, const fs::path& engine, const fs::path& model,
                                                       std::span<const std::uint8_t> wav, std::string_view requested) {
    const std::string_view language = requested == "en" ? "en" : "ru";
    const fs::path work = work_root(s) / (std::string(kWorkPrefix) + records::Uuid::random_v4().to_string());
    const auto prepare_failed = [&] { return failed("Не удалось подготовить временный ASR-каталог", language); };
    if (s.data_folder.empty() || !files::make_private_folders(work_root(s))) return prepare_failed();
    sweep_work_folders(s);
    const auto running = files::FolderLock::acquire_shared(s.data_folder, kRunsLock);
    if (!running || !files::make_folder_exclusive(work)) return prepare_failed();
    const RemovedAtEnd removed{work};
    const fs::path voice = work / "voice.wav";
    if (!files::write_new_file(voice, wav, 0600)) return failed("Не удалось подготовить голосовое для ASR", language);
    const fs::path base = work / "transcript";
    const fs::path output = work / "transcript.txt";

    platform::ChildSpec spec;
    spec.program = engine;
    spec.args = {"-m", model.string(), "-f",    voice.string(), "-l",   std::string(language), "-t",
                 "6",  "-nt",          "-np",   "-otxt",        "-of",  base.string()};
    // The engine's libraries lie beside it, and only there.
    spec.env = {{"LD_LIBRARY_PATH", engine.parent_path().string()}};
    spec.time_limit = s.engine_run_limit;
    spec.max_captured_bytes = 64 * 1024;
    auto ran = platform::run_child(spec);
    if (!ran) return failed("Не удалось запустить локальный ASR-движок", language);

    const auto written = files::read_regular_file(output);
    if (!written || !text::is_valid_utf8(*written)) {
        if (ran->timed_out) return failed("Локальный ASR-движок завершился с ошибкой", language);
        auto error = failed(std::string(text::trim(text::decode_lossy(files::as_bytes(ran->err)))), language);
        if (!ran->succeeded() && says_language_missing(error.value().text, language))
            error.value().kind = RunFailure::language_not_installed;
        return error;
    }
    std::string transcript = text::collapse_white_space(*written);
    if (!ran->succeeded()) return failed("Локальный ASR-движок завершился с ошибкой", language);
    if (transcript.empty()) return failed("Речь не распознана", language);
    return transcript;
}

}  // namespace quoralin::asr

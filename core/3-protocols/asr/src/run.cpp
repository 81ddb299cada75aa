// One engine run in a working folder of its own under the data folder: voice.wav in,
// transcript.txt out. The folder goes once the engine's text has been read; when the engine
// could not start or wrote nothing readable it stays, with the note, for a look at what
// went wrong.
#include <unistd.h>

#include <system_error>

#include <quoralin/platform/child_process.hpp>
#include <quoralin/records/uuid.hpp>
#include <quoralin/store/text.hpp>

#include "files.hpp"
#include "quoralin/asr/asr.hpp"

namespace quoralin::asr {
namespace fs = std::filesystem;
namespace text = client_core::store::text;

AsrResult<std::string> run_local_asr(const AsrSettings& s, const fs::path& engine, const fs::path& model,
                                     std::span<const std::uint8_t> wav, std::string_view language) {
    const fs::path work = work_root(s) / ("quoralin-asr-" + records::Uuid::random_v4().to_string());
    if (s.data_folder.empty() || !files::make_private_folders(work_root(s)) || !files::make_folder_exclusive(work))
        return tl::unexpected(std::string("Не удалось подготовить временный ASR-каталог"));
    const fs::path voice = work / "voice.wav";
    if (!files::write_new_file(voice, wav, 0600)) return tl::unexpected(std::string("Не удалось подготовить голосовое для ASR"));
    const fs::path base = work / "transcript";
    const fs::path output = work / "transcript.txt";

    platform::ChildSpec spec;
    spec.program = engine;
    spec.args = {"-m", model.string(), "-f",    voice.string(), "-l",   language == "en" ? "en" : "ru", "-t",
                 "6",  "-nt",          "-np",   "-otxt",        "-of",  base.string()};
    // The engine's libraries lie beside it, and only there.
    spec.env = {{"LD_LIBRARY_PATH", engine.parent_path().string()}};
    spec.time_limit = s.engine_run_limit;
    spec.max_captured_bytes = 64 * 1024;
    auto ran = platform::run_child(spec);
    if (!ran) return tl::unexpected(std::string("Не удалось запустить локальный ASR-движок"));

    const auto written = files::read_regular_file(output);
    if (!written || !text::is_valid_utf8(*written)) {
        if (ran->timed_out) return tl::unexpected(std::string("Локальный ASR-движок завершился с ошибкой"));
        return tl::unexpected(std::string(text::trim(text::decode_lossy(files::as_bytes(ran->err)))));
    }
    std::error_code ec;
    fs::remove(voice, ec);
    fs::remove(output, ec);
    ::rmdir(work.c_str());

    std::string transcript = text::collapse_white_space(*written);
    if (!ran->succeeded()) return tl::unexpected(std::string("Локальный ASR-движок завершился с ошибкой"));
    if (transcript.empty()) return tl::unexpected(std::string("Речь не распознана"));
    return transcript;
}

}  // namespace quoralin::asr

// Installs the engine in a process of its own, so a test can kill it half-way:
//   install_probe DATA_FOLDER ARCHIVE_URL ARCHIVE_SHA256 CA_FILE [STOP_AT_BYTES]
// With STOP_AT_BYTES the process stops itself (SIGSTOP) when a file it writes would grow past
// that size, so the test kills it at a known point of the extraction instead of racing it.
// Or runs the installed engine on a WAV file, as a client would, to be killed during the run:
//   install_probe transcribe DATA_FOLDER ENGINE MODEL WAV
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string_view>
#include <vector>

#include "quoralin/asr/asr.hpp"

namespace {
void stop_here(int) { ::raise(SIGSTOP); }
}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string_view(argv[1]) == "transcribe") {
        quoralin::asr::AsrSettings settings;
        settings.data_folder = argv[2];
        std::ifstream in(argv[5], std::ios::binary);
        const std::vector<std::uint8_t> wav(std::istreambuf_iterator<char>(in), {});
        auto text = quoralin::asr::run_local_asr(settings, argv[3], argv[4], wav, "en");
        std::cout << (text ? *text : text.error()) << "\n";
        return text ? 0 : 1;
    }
    if (argc != 5 && argc != 6) return 2;
    if (argc == 6) {
        struct sigaction action {};
        action.sa_handler = stop_here;
        ::sigaction(SIGXFSZ, &action, nullptr);
        const rlim_t limit = std::strtoull(argv[5], nullptr, 10);
        const struct rlimit size{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &size) != 0) return 3;
    }
    quoralin::asr::AsrSettings settings;
    settings.data_folder = argv[1];
    settings.engine_archive_url = argv[2];
    settings.engine_archive_sha256 = argv[3];
    settings.http.ca_file = argv[4];
    auto engine = quoralin::asr::ensure_asr_engine(settings);
    std::cout << (engine ? engine->string() : engine.error()) << "\n";
    return engine ? 0 : 1;
}

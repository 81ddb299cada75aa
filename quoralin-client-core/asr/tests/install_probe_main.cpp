// Installs the engine in a process of its own, so a test can kill it half-way:
//   install_probe DATA_FOLDER ARCHIVE_URL ARCHIVE_SHA256 CA_FILE
#include <iostream>

#include "quoralin/asr/asr.hpp"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    quoralin::asr::AsrSettings settings;
    settings.data_folder = argv[1];
    settings.engine_archive_url = argv[2];
    settings.engine_archive_sha256 = argv[3];
    settings.http.ca_file = argv[4];
    auto engine = quoralin::asr::ensure_asr_engine(settings);
    std::cout << (engine ? engine->string() : engine.error()) << "\n";
    return engine ? 0 : 1;
}

#pragma once
// Where local speech recognition installs its engine and model from, and where it keeps them:
// one value, built from the build settings by the app and by tests as they need.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <quoralin/net/http.hpp>

namespace quoralin::asr {

struct AsrSettings {
    // The client's data folder (the one that holds its database); never a shared temp folder.
    std::filesystem::path data_folder;
    std::string model_url;
    std::string model_sha256;  // 64 hex digits
    std::string engine_archive_url;
    std::string engine_archive_sha256;
    // Sizes a model may have, both included: decides whether an installed model is used and
    // whether a downloaded one is taken. A property of the engine's model format.
    std::uint64_t model_min_bytes = 73'400'320;
    std::uint64_t model_max_bytes = 89'128'960;
    std::chrono::milliseconds model_download_limit{300'000};
    std::chrono::milliseconds engine_download_limit{180'000};
    std::uint64_t engine_archive_max_bytes = 512ull * 1024 * 1024;
    // A recogniser that hangs is killed after this long.
    std::chrono::milliseconds engine_run_limit{15 * 60 * 1000};
    // What both download clients start from (an extra CA file, connect time limit).
    client_core::net::ClientOptions http;
};

}  // namespace quoralin::asr

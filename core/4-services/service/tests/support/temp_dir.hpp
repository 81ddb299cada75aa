/*
 * Makes a randomly named folder under the system's temporary directory and deletes it with its
 * contents on destruction, ignoring errors so that cleanup cannot throw.
 */
#pragma once
// A private folder removed with the test.
#include <filesystem>
#include <random>
#include <string>

namespace quoralin::testing {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        static std::mt19937_64 rng(std::random_device{}());
        path = std::filesystem::temp_directory_path() / ("quoralin-svc-" + std::to_string(rng()));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace quoralin::testing

#pragma once
// What the installer and engine tests share: a private folder under the build tree, an
// HTTPS server on loopback serving the model and the engine archive, ZIP archives built
// while the test runs, and the stand-in engine's scenario and log.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quoralin/asr/asr.hpp"
#include "support/tls_server.hpp"

namespace quoralin::asr::testing {

namespace fs = std::filesystem;

// A fresh folder for one test under the build tree, removed afterwards.
class TestFolder {
public:
    TestFolder();
    ~TestFolder();
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& bytes);
unsigned mode_of(const fs::path& path);  // permission bits
std::string random_bytes(std::size_t n);
std::string sha256_hex(const std::string& bytes);
std::vector<std::uint8_t> tone_wav(std::size_t samples);

// A ZIP archive put together entry by entry.
class ZipBuilder {
public:
    ZipBuilder& file(const std::string& name, const std::string& bytes, bool stored = false);
    ZipBuilder& folder(const std::string& name);
    ZipBuilder& link(const std::string& name, const std::string& target);
    std::string bytes(const fs::path& scratch) const;

private:
    struct Item {
        enum { file, folder, link } kind;
        std::string name, bytes;
        bool stored;
    };
    std::vector<Item> items_;
};

// The stand-in engine, its library, and the archive that carries them as a release would.
fs::path standin_engine_binary();
fs::path standin_library_binary();
ZipBuilder standin_release();

// Serves "/model" and "/engine.zip"; each reply can be changed while the server runs.
class Downloads {
public:
    Downloads();
    std::string url(const std::string& path) const { return server_->origin() + path; }
    void serve(const std::string& path, quoralin::testing::Reply reply);
    // Every answer waits this long first.
    void delay_ms(int ms) { delay_ms_ = ms; }
    int requests(const std::string& path) const;
    std::vector<quoralin::testing::SeenRequest> seen() const;
    const quoralin::testing::TestPki& pki() const { return *pki_; }

private:
    std::unique_ptr<quoralin::testing::TestPki> pki_;
    mutable std::mutex mutex_;
    std::map<std::string, quoralin::testing::Reply> replies_;
    std::atomic<int> delay_ms_{0};
    std::unique_ptr<quoralin::testing::TlsServer> server_;
};

// Settings for a data folder and the fixture's server: a small model window so models stay
// small, unless a test asks for the real one.
struct Fixture {
    TestFolder folder;
    Downloads downloads;
    std::string model = random_bytes(4096);
    std::string archive;
    AsrSettings settings;

    Fixture();
    // Serves `model` and `archive` with their digests in the settings.
    void publish();
    fs::path data() const { return settings.data_folder; }
    // The stand-in engine's scenario (one key=value per line) and its run log.
    void scenario(const std::string& lines) const;
    std::vector<std::string> runs() const;
};

}  // namespace quoralin::asr::testing

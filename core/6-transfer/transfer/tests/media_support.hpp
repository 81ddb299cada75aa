#pragma once
// Two devices with a direct chat on the real local account server. B's sync loop runs and
// receives; A's is stopped after its identity is published, so each test drives A's passes.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <quoralin/transfer/media_session.hpp>
#include <quoralin/transfer/uploads.hpp>

#include "sync_support.hpp"

namespace quoralin::testing {

// Records the retry delays instead of sleeping them.
struct RecordingSleeper {
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::chrono::milliseconds>> delays =
        std::make_shared<std::vector<std::chrono::milliseconds>>();
    client_core::Sleeper sleeper() const;
    std::vector<long long> taken() const;
};

// A file of `size` bytes whose content depends on the seed; large sizes are written sparsely
// except for a few marked blocks, so they cost little disk.
void write_test_file(const std::filesystem::path& path, std::uint64_t size, std::uint8_t seed);
bool same_content(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
// The whole file.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path);

struct MediaPair {
    DevicePair p;
    std::unique_ptr<client_core::MediaSession> session;  // A's
    client_core::InFlightUploads in_flight;             // A's passes share it

    MediaPair();
    client_core::MediaClient client(client_core::Sleeper sleep = {}) const;
    // B's general client, for downloads.
    client_core::ServiceClient b_client() const;
    // Stages a file for A and queues it as an attachment; returns its client event id.
    cs::Uuid stage(std::uint64_t size, std::uint8_t seed = 1, const std::string& name = "file.bin",
                   const std::string& mime = "application/octet-stream");
    std::filesystem::path staged_path(const cs::Uuid& id) const;
    // Flushes A's outbox once.
    std::size_t flush_a(std::int64_t now_ms) const;
    // POST /v1/blobs requests the server stored so far.
    std::size_t blob_count() const;
    // The server's blob sweep as it would run at `at_ms`; the number of blobs it removed.
    int sweep_blobs(std::int64_t at_ms) const;
    std::int64_t now() const { return wall_ms(); }
};

}  // namespace quoralin::testing

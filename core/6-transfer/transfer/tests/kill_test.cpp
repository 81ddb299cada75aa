// A sender killed in the middle of a chunk starts the file again from chunk 0 on its next pass.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include <quoralin/records/encoding.hpp>
#include <quoralin/store/queues.hpp>

#include "media_support.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using quoralin::testing::MediaPair;
namespace cs = quoralin::client_core::store;
namespace cc = quoralin::client_core;

pid_t spawn_driver(const MediaPair& m, std::int64_t now) {
    const auto& a = m.p.a;
    const std::string store = a.store().path().string(), origin = m.p.server.origin(),
                      ca = (m.p.server.dir() / "ca.pem").string(), token = a.token(), device = a.device_id().to_string(),
                      key = quoralin::records::hex_encode(a.key()), at = std::to_string(now);
    const char* argv[] = {QUORALIN_TRANSFER_DRIVER, store.c_str(), origin.c_str(), ca.c_str(), token.c_str(),
                          device.c_str(), key.c_str(), at.c_str(), nullptr};
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid, QUORALIN_TRANSFER_DRIVER, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

TEST(MediaRestart, KilledMidChunkRestartsAtChunkZeroAndSendsOnce) {
    MediaPair m;
    const auto id = m.stage(25165825, 5);  // four chunks
    const auto before = m.blob_count();
    // The second chunk's answer waits; the sender dies while it does.
    m.p.server.fault({{"route", "POST /v1/blobs"}, {"delay_ms", 4000}, {"count", 1}, {"after", 1}});
    const auto t0 = m.now();
    const pid_t driver = spawn_driver(m, t0);
    ASSERT_GT(driver, 0);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (m.blob_count() < before + 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(m.blob_count(), before + 1);
    std::this_thread::sleep_for(300ms);  // inside the second chunk's request
    kill(driver, SIGKILL);
    int status = 0;
    waitpid(driver, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    m.p.server.clear_faults();

    // The row stays leased until its lease ends; then the next pass uploads all four chunks.
    EXPECT_EQ(cc::upload_pending_media(m.client(), m.in_flight, t0 + 1000, 8).value(), 0u);
    ASSERT_EQ(cc::upload_pending_media(m.client(), m.in_flight, t0 + 31000, 8).value(), 1u);
    // The delayed chunk may still have been stored after the kill: 1 or 2 orphans, then 4.
    const auto uploaded = m.blob_count() - before;
    EXPECT_TRUE(uploaded == 5 || uploaded == 6) << uploaded;
    EXPECT_FALSE(std::filesystem::exists(m.staged_path(id)));
    EXPECT_TRUE(std::filesystem::is_empty(m.p.a.dir() / "outbox-media"));
    EXPECT_EQ(m.flush_a(t0 + 31000), 1u);
    ASSERT_TRUE(m.p.b.wait_until([&] {
        for (const auto& msg : m.p.b.messages(m.p.chat))
            if (msg.client_event_id == id) return true;
        return false;
    }));
    ASSERT_TRUE(quoralin::testing::DevicePair::more_passes(m.p.b, 3));
    std::size_t copies = 0;
    for (const auto& msg : m.p.b.messages(m.p.chat)) copies += msg.client_event_id == id ? 1 : 0;
    EXPECT_EQ(copies, 1u);
}

}  // namespace

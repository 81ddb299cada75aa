// A sender killed in the middle of a blob sends its blobs again under the keys it kept, and the
// server answers the ones it holds with those same blobs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <quoralin/records/encoding.hpp>
#include <quoralin/transfer/downloads.hpp>
#include <quoralin/store/queues.hpp>

#include "db.hpp"
#include "media_support.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using quoralin::testing::file_bytes;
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

// Blob ids the server holds for a device.
std::set<std::string> blobs_of(const MediaPair& m, const cs::Uuid& device) {
    quoralin::server::Db db(m.p.server.dir() / "server.sqlite3");
    quoralin::server::Stmt q(db, "SELECT blob_id FROM blobs WHERE owner_device_id = ?");
    q.bind(1, device.to_string());
    std::set<std::string> out;
    while (q.step()) out.insert(q.text(0));
    return out;
}

bool wait_for(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return done();
}

// The sender dies while the server still holds its request for the last blob it sent, which the
// server then answers to no one. The restarted pass sends every blob again as the same bytes,
// the server keeps exactly the blobs the message names, and the peer gets the file once.
TEST(MediaRestart, KilledMidBlobResumesAndLeavesNoUnnamedBlob) {
    MediaPair m;
    struct Case {
        const char* name;
        std::uint64_t size;
        int answered;         // blobs answered before the kill
        std::size_t blobs;    // blobs the message names
    };
    const Case cases[] = {{"four chunks", 25165825, 1, 4}, {"whole file", 3000000, 0, 1}};
    const std::string route = "POST /v1/blobs";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = m.stage(c.size, 5);
        const auto original = file_bytes(m.staged_path(id));
        const auto held_before = blobs_of(m, m.p.a.device_id());
        const auto stored = [&] { return blobs_of(m, m.p.a.device_id()).size() - held_before.size(); };
        const auto sent_before = m.p.server.requests(route);
        m.p.server.fault({{"route", route}, {"delay_ms", 1500}, {"count", 1}, {"after", c.answered}});
        const auto t0 = m.now();
        const pid_t driver = spawn_driver(m, t0);
        ASSERT_GT(driver, 0);
        ASSERT_TRUE(wait_for([&] { return m.p.server.requests(route) == sent_before + c.answered + 1; }));
        kill(driver, SIGKILL);
        int status = 0;
        waitpid(driver, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_TRUE(wait_for([&] { return stored() == static_cast<std::size_t>(c.answered + 1); }));
        m.p.server.clear_faults();

        // The row stays leased until its lease ends; then the next pass finishes the file, sending
        // the acknowledged blobs again, the one whose answer was lost and those never sent.
        const auto sent_at_restart = m.p.server.requests(route);
        EXPECT_EQ(cc::upload_pending_media(m.client(), m.in_flight, t0 + 1000, 8).value(), 0u);
        ASSERT_EQ(cc::upload_pending_media(m.client(), m.in_flight, t0 + 31000, 8).value(), 1u);
        EXPECT_EQ(m.p.server.requests(route) - sent_at_restart, static_cast<std::int64_t>(c.blobs));
        EXPECT_FALSE(std::filesystem::exists(m.staged_path(id)));
        EXPECT_TRUE(std::filesystem::is_empty(m.p.a.dir() / "outbox-media"));
        EXPECT_TRUE(cs::pending_upload_chunks(m.p.a.store(), id).value().empty());
        EXPECT_EQ(m.flush_a(t0 + 31000), 1u);
        ASSERT_TRUE(m.p.b.wait_until([&] {
            for (const auto& msg : m.p.b.messages(m.p.chat))
                if (msg.client_event_id == id) return true;
            return false;
        }));
        ASSERT_TRUE(quoralin::testing::DevicePair::more_passes(m.p.b, 3));
        std::vector<std::string> bodies;
        for (const auto& msg : m.p.b.messages(m.p.chat))
            if (msg.client_event_id == id) bodies.emplace_back(msg.raw_body.begin(), msg.raw_body.end());
        ASSERT_EQ(bodies.size(), 1u);

        auto record = cc::read_attachment_content(bodies.front());
        ASSERT_TRUE(record);
        std::set<std::string> named;
        for (const auto& chunk : record->chunks) named.insert(chunk.blob_id.to_string());
        if (record->chunks.empty()) named.insert(record->blob_id.to_string());
        EXPECT_EQ(named.size(), c.blobs);
        auto held = blobs_of(m, m.p.a.device_id());
        for (const auto& before : held_before) held.erase(before);
        EXPECT_EQ(held, named);
        auto got = cc::download_attachment(m.b_client(), bodies.front(), m.p.chat, id);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_TRUE(got->plaintext == original);
    }
}

}  // namespace

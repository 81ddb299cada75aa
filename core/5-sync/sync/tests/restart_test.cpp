// A device killed in the middle of sending delivers its message exactly once after a restart.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <quoralin/records/encoding.hpp>
#include <quoralin/store/queues.hpp>

#include "sync_support.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using quoralin::testing::Device;
using quoralin::testing::LocalServer;
namespace cs = quoralin::client_core::store;

// Starts the client on the device's own store with its clock moved by offset_ms; gives -1 when the
// spawn fails.
pid_t spawn_driver(LocalServer& server, const Device& d, std::int64_t offset_ms) {
    const std::string store = d.store().path().string(), origin = server.origin(),
                      ca = (server.dir() / "ca.pem").string(), token = d.token(), device = d.device_id().to_string(),
                      key = quoralin::records::hex_encode(d.key()), offset = std::to_string(offset_ms);
    // These pointers borrow from the strings above, which must live until posix_spawn has
    // returned.
    const char* argv[] = {QUORALIN_SYNC_DRIVER, store.c_str(), origin.c_str(), ca.c_str(), token.c_str(),
                          device.c_str(), key.c_str(), offset.c_str(), nullptr};
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid, QUORALIN_SYNC_DRIVER, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// SIGKILL leaves the client no chance to release its claimed row. Waiting for the process also
// makes sure it is gone before another driver tries to lock the same folder. The pid must be
// positive, since kill with -1 signals every process it may reach; callers assert that first.
void kill_driver(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

TEST(SyncRestart, KilledDuringAFlushTheMessageArrivesExactlyOnce) {
    LocalServer server;
    Device a(server, "Анна"), b(server, "Борис");
    b.start();
    ASSERT_TRUE(b.wait_until([&] { return b.seen().e2ee_ready == 1; }));
    a.start();
    ASSERT_TRUE(a.wait_until([&] { return a.seen().e2ee_ready == 1; }));
    a.stop();
    const auto chat = a.create_direct_chat(b);

    // The server takes its time over the first send; the sender dies while it waits.
    server.fault({{"route", "POST /v2/events"}, {"delay_ms", 1500}, {"count", 1}});
    const auto id = a.queue_text(chat, "ровно один раз");
    pid_t driver = spawn_driver(server, a, 0);
    ASSERT_GT(driver, 0);
    // The kill must land after the row is claimed and before the delayed answer marks it sent, so
    // the test waits for exactly that state.
    ASSERT_TRUE(a.wait_until([&] {
        auto s = cs::outbox_item_status(a.store(), id).value();
        return s && s->state == cs::QueueState::in_flight;
    }));
    kill_driver(driver);

    // Restarted past the dead run's lease, it claims the row again and sends it.
    driver = spawn_driver(server, a, cs::kLeaseMs + 1000);
    ASSERT_GT(driver, 0);
    // The result is kept and asserted only after the kill, so a failed wait does not leave the
    // driver running.
    const bool sent = a.wait_until([&] {
        auto s = cs::outbox_item_status(a.store(), id).value();
        return s && s->state == cs::QueueState::sent;
    });
    kill_driver(driver);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(b.wait_for_message(chat, "ровно один раз"));
    // A second copy would come in a later pass, so three more must start before the copies are
    // counted.
    const auto passes = b.seen().pass_starts.size();
    ASSERT_TRUE(b.wait_until([&] { return b.seen().pass_starts.size() >= passes + 3; }));
    std::size_t n = 0;
    for (const auto& m : b.messages(chat)) n += m.body == cs::plain_text("ровно один раз") ? 1 : 0;
    EXPECT_EQ(n, 1u);
}

}  // namespace

// Two devices with their own stores exchange encrypted messages through the real server.
#include <gtest/gtest.h>

#include <cstdio>

#include <quoralin/store/account.hpp>
#include <quoralin/store/ingest.hpp>
#include <quoralin/store/queues.hpp>

#include "sync_support.hpp"

namespace {

using namespace std::chrono_literals;
using quoralin::testing::Device;
using quoralin::testing::LocalServer;
namespace cs = quoralin::client_core::store;

std::size_t undecrypted(const Device& d) {
    return cs::undecrypted_events_of_kind(d.store(), "message.olm.v1").value().size();
}

TEST(SyncExchange, TwoDevicesTalkAndTheFeedWakesThePeer) {
    LocalServer server;
    Device a(server, "Анна"), b(server, "Борис");
    // Idle waits far longer than the test: only the change feed can start B's pass early.
    auto slow = quoralin::testing::quick_timings();
    slow.online_idle = 60s;
    b.start(slow);
    ASSERT_TRUE(b.wait_until([&] { return b.seen().e2ee_ready == 1 && !b.seen().statuses.empty(); }));
    a.start(slow);
    ASSERT_TRUE(a.wait_until([&] { return a.seen().e2ee_ready == 1 && !a.seen().statuses.empty(); }));

    const auto chat = a.create_direct_chat(b);
    a.queue_text(chat, "привет, Борис");
    const auto b_passes = b.seen().pass_starts.size();
    const auto sent_at = std::chrono::steady_clock::now();
    a.control().wake();
    ASSERT_TRUE(b.wait_for_message(chat, "привет, Борис"));
    auto starts = b.seen().pass_starts;
    ASSERT_GT(starts.size(), b_passes);
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(starts[b_passes] - sent_at);
    std::printf("send to peer pass start: %lld ms\n", static_cast<long long>(latency.count()));
    EXPECT_LT(latency, 5s);

    // B stored, decrypted and acknowledged: nothing left to decrypt, cursor kept.
    ASSERT_TRUE(b.wait_until([&] { return cs::get_metadata(b.store(), "v2_server_sequence_cache_v1").value() == "1"; }));
    EXPECT_EQ(undecrypted(b), 0u);
    ASSERT_TRUE(b.wait_until([&] { return !b.seen().notices.empty(); }));
    EXPECT_EQ(b.seen().notices.front().text, cs::plain_text("привет, Борис"));
    EXPECT_EQ(b.seen().notices.front().sound, "message_in");

    // B found the chat by discovery and answers in it.
    b.queue_text(chat, "привет, Анна");
    b.control().wake();
    ASSERT_TRUE(a.wait_for_message(chat, "привет, Анна"));
    EXPECT_EQ(cs::pending_send_count(a.store()).value(), 0u);
    EXPECT_EQ(cs::pending_send_count(b.store()).value(), 0u);
}

}  // namespace

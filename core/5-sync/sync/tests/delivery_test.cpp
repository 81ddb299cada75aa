// Delivery through outages, restarts and poison rows.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <quoralin/store/account.hpp>
#include <quoralin/store/queues.hpp>

#include "sync_support.hpp"

namespace {

using namespace std::chrono_literals;
using quoralin::testing::Device;
using quoralin::testing::LocalServer;
namespace cs = quoralin::client_core::store;

using Pair = quoralin::testing::DevicePair;

TEST(SyncDelivery, OfflineItemWaitsAndIsDeliveredOnceTheServerReturns) {
    Pair p;
    p.server.stop();
    const auto id = p.a.queue_text(p.chat, "сквозь офлайн");
    p.a.control().wake();
    ASSERT_TRUE(p.a.wait_until([&] {
        for (const auto& m : p.a.messages(p.chat))
            if (m.client_event_id == id && m.pending && m.last_error == "offline; waiting for network") return true;
        return false;
    }));
    EXPECT_TRUE(p.a.wait_for_status("offline"));

    p.server.start();
    p.a_offset->store(6000);  // past the deferral
    ASSERT_TRUE(p.b.wait_for_message(p.chat, "сквозь офлайн"));
    ASSERT_TRUE(Pair::more_passes(p.b, 3));
    EXPECT_EQ(p.copies(p.b, "сквозь офлайн"), 1u);
    EXPECT_EQ(cs::pending_send_count(p.a.store()).value(), 0u);
}

TEST(SyncDelivery, StartWaitsForTheNetworkInsteadOfEnding) {
    LocalServer server;
    Device a(server, "Анна");
    server.stop();
    a.start();
    ASSERT_TRUE(a.wait_until([&] { return a.seen().trust_unavailable >= 2; }));
    server.start();
    ASSERT_TRUE(a.wait_until([&] { return a.seen().e2ee_ready == 1; }));
    EXPECT_TRUE(a.wait_for_status("active"));
    EXPECT_EQ(a.seen().ended, 0);
    a.stop();
    EXPECT_EQ(a.seen().ended, 1);  // a stopped loop still reports its end
}

// A row whose payload cannot be read and an answer that cannot be read each cost that row an
// attempt; the rows behind them still go out, and the unread answer's event is not duplicated.
TEST(SyncDelivery, PoisonRowsCountAnAttemptAndTheQueueMovesOn) {
    Pair p;
    const auto poison = cs::Uuid::random_v4();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(p.a.store().path().c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);  // the running loop may hold the write lock a moment
        const std::string sql =
            "INSERT INTO outbox(client_event_id, conversation_id, event_kind, ciphertext, state, attempt_count, "
            "next_attempt_at_ms, created_at_ms) VALUES ('" + poison.to_string() + "', '" + p.chat.to_string() +
            "', 'm.olm.v2.outbox', x'7b2262726f6b656e', 'pending', 0, 0, 0)";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    p.server.fault({{"route", "POST /v2/events"}, {"malformed", true}, {"count", 1}});
    p.a.queue_text(p.chat, "после яда");
    p.a.control().wake();
    ASSERT_TRUE(p.b.wait_for_message(p.chat, "после яда"));
    // The poison row may still be mid-attempt when the message arrives (a slow build): its
    // attempt ends with the row pending again.
    std::optional<cs::OutboxItemStatus> status;
    ASSERT_TRUE(p.a.wait_until([&] {
        auto read = cs::outbox_item_status(p.a.store(), poison);
        status = read ? *read : std::nullopt;
        return status && status->state == cs::QueueState::pending && status->last_error;
    }));
    EXPECT_GE(status->attempt_count, 1u);
    EXPECT_EQ(status->last_error, "decode v2 outbox payload");
    ASSERT_TRUE(p.a.wait_until([&] { return cs::pending_send_count(p.a.store()).value() <= 1; }));
    ASSERT_TRUE(Pair::more_passes(p.b, 3));
    EXPECT_EQ(p.copies(p.b, "после яда"), 1u);
}

}  // namespace

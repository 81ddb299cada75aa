// A thread's shared connection: lent to one operation at a time, given back as a fresh one
// would leave it, and never to a nested operation, another thread or another file.
#include <gtest/gtest.h>

#include <thread>

#include "connect.hpp"
#include "test_support.hpp"

namespace quoralin::client_core::store::testing {
namespace {

using SharedConnectionTest = StoreTest;

std::int64_t synchronous_of(sql::Connection& conn) {
    auto st = conn.prepare("PRAGMA synchronous");
    EXPECT_TRUE(st && st->step().value_or(false));
    return st->integer(0).value_or(-1);
}

TEST_F(SharedConnectionTest, OneConnectionForOneOperationAtATimeOnItsThread) {
    auto shared = share_connection(store());
    ASSERT_OK(shared);
    sqlite3* first = nullptr;
    {
        auto conn = connect(store());
        ASSERT_OK(conn);
        first = conn->raw();
        auto nested = connect(store());
        ASSERT_OK(nested);
        EXPECT_NE(nested->raw(), first) << "a nested operation opens its own";
    }
    {
        auto again = connect(store());
        ASSERT_OK(again);
        EXPECT_EQ(again->raw(), first) << "the next operation takes it again";
        sqlite3* elsewhere = nullptr;
        std::thread([&] {
            auto other = connect(store());
            ASSERT_OK(other);
            elsewhere = other->raw();
        }).join();
        EXPECT_NE(elsewhere, first) << "another thread opens its own";
    }
    shared->reset();
    auto after = connect(store());
    ASSERT_OK(after);
    EXPECT_EQ(after->in_transaction(), false);
}

TEST_F(SharedConnectionTest, GivenBackAsAClosedConnectionWouldLeaveTheDatabase) {
    auto shared = share_connection(store());
    ASSERT_OK(shared);
    {
        auto conn = connect(store(), Durability::deferred);
        ASSERT_OK(conn);
        EXPECT_EQ(synchronous_of(*conn), 1);
        ASSERT_OK(conn->exec("BEGIN IMMEDIATE"));
        ASSERT_OK(conn->exec("INSERT INTO client_metadata (key, value) VALUES ('left', 'open')"));
    }
    // The write left in its transaction is rolled back: nothing of it stays, nothing holds the lock.
    raw().exec("INSERT INTO client_metadata (key, value) VALUES ('other', 'writer')");
    EXPECT_EQ(raw().integer("SELECT count(*) FROM client_metadata WHERE key = 'left'"), 0);
    auto conn = connect(store());
    ASSERT_OK(conn);
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(synchronous_of(*conn), 2) << "an operation that asks for none gets the synced commit";
    auto pending = pending_send_count(store());  // one that opens its own while this one has it
    ASSERT_OK(pending);
}

TEST_F(SharedConnectionTest, AFileMadeAgainAtThePathIsOpenedAfresh) {
    auto shared = share_connection(store());
    ASSERT_OK(shared);
    ASSERT_OK(set_metadata(store(), "k", "old"));
    std::filesystem::remove(db_path());
    std::filesystem::remove(db_path().string() + "-wal");
    std::filesystem::remove(db_path().string() + "-shm");
    auto made = open_local_store(db_path());
    ASSERT_OK(made);
    EXPECT_EQ(get_metadata(*made, "k").value(), std::nullopt);
    ASSERT_OK(set_metadata(*made, "k", "new"));
    EXPECT_EQ(raw().text("SELECT value FROM client_metadata WHERE key = 'k'"), "new");
}

}  // namespace
}  // namespace quoralin::client_core::store::testing

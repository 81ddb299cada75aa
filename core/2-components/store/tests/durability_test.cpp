// Concurrency, busy waits, a killed writer, and all-or-nothing writes under injected failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "test_support.hpp"

namespace quoralin::client_core::store::testing {
namespace {

// Times are passed in to the store calls, so the tests work from this fixed moment. Lease ages
// then come out the same on every run, whatever the real clock says.
constexpr std::int64_t kDurableNow = 3'000'000;

using DurabilityTest = StoreTest;

TEST_F(DurabilityTest, EightThreadsNeverClaimTheSameItemUnderALiveLease) {
    // Eight threads compete for a single write lock. The 20-second wait lets them queue for it, so
    // that contention alone does not end a thread with a busy error.
    auto patient = open_local_store(db_path(), StoreOptions{.busy_timeout_ms = 20000});
    ASSERT_OK(patient);
    constexpr int kItems = 120;
    for (int i = 0; i < kItems; ++i) ASSERT_OK(put_outbox(*patient, id(1000 + i), id(5000 + i), kDurableNow));

    std::vector<std::vector<Uuid>> got(8);
    std::vector<std::string> errors(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Each thread has its own copy of the store handle and writes only to its own slot in got
        // and errors. The vectors are sized beforehand and read after the joins, so they need no
        // lock.
        threads.emplace_back([&, t, store = *patient] {
            for (;;) {
                // With 120 items in batches of up to 7, the threads have to make many claims. As
                // the time never moves past the lease, an item handed out once cannot come back,
                // and an empty batch means that the work is done.
                auto claims = claim_outbox_batch(store, kDurableNow + 10, 7);  // everyone's "now" is inside the lease
                if (!claims) {
                    errors[t] = claims.error().full();
                    return;
                }
                if (claims->empty()) return;
                for (const auto& c : *claims) got[t].push_back(c.client_event_id);
            }
        });
    }
    for (auto& th : threads) th.join();
    // The multiset keeps repeats and the set below drops them. Both holding 120 means that nothing
    // was lost and nothing was claimed twice; one size alone would not prove both.
    std::multiset<Uuid> all;
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(errors[t], "") << t;
        all.insert(got[t].begin(), got[t].end());
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kItems));
    EXPECT_EQ(std::set<Uuid>(all.begin(), all.end()).size(), static_cast<std::size_t>(kItems));
}

TEST_F(DurabilityTest, BusyDatabaseGivesTheBusyErrorAndChangesNothing) {
    RawDb holder(db_path());
    // BEGIN IMMEDIATE takes the write lock at once, without writing anything. The store's own
    // writes then have to give up with an error that is_busy_error recognises, so callers can tell
    // it from other failures.
    holder.exec("BEGIN IMMEDIATE");
    auto queued = enqueue_pending_plaintext(store(), id(1), id(9), "text", to_bytes("x"), kDurableNow);
    ASSERT_FALSE(queued);
    EXPECT_TRUE(is_busy_error(queued.error())) << queued.error().full();
    auto claimed = claim_outbox_batch(store(), kDurableNow, 1);
    ASSERT_FALSE(claimed);
    EXPECT_TRUE(is_busy_error(claimed.error()));
    holder.exec("ROLLBACK");
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM pending_plaintext_messages"), 0);
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM decrypted_messages"), 0);
    // Readers are not blocked by a writer (WAL).
    holder.exec("BEGIN IMMEDIATE");
    auto count = pending_send_count(store());
    ASSERT_OK(count);
    holder.exec("ROLLBACK");
}

TEST_F(DurabilityTest, KilledWriterLeavesAConsistentFileAndItsClaimsReturn) {
    for (int i = 0; i < 3; ++i) ASSERT_OK(put_outbox(store(), id(100 + i), id(200 + i), kDurableNow));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const std::string path = db_path().string();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child opens its own connections from the path, as SQLite connections must not be carried
    // across a fork. It leaves through _exit, so it never runs the parent's exit handlers or the
    // rest of the tests.
    if (child == 0) {
        auto s = open_local_store(path);
        if (!s || !claim_outbox_batch(*s, kDurableNow, 2)) _exit(2);
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        // The claim of two items above is already committed; everything from here on sits in a
        // transaction that never ends. The inserts amount to about 8 MB, and neither they nor the
        // 'sent' update may be visible after the kill.
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (int i = 0; i < 2000; ++i)
            sqlite3_exec(db, "INSERT INTO client_metadata VALUES (hex(randomblob(8)), zeroblob(4000))", nullptr,
                         nullptr, nullptr);
        sqlite3_exec(db, "UPDATE outbox SET state = 'sent'", nullptr, nullptr, nullptr);
        char c = 1;
        // The byte tells the parent that the transaction is open and filled. The pause that
        // follows keeps it open until the signal arrives, so the kill lands in the middle of a
        // write.
        if (write(ready[1], &c, 1) != 1) _exit(3);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    kill(child, SIGKILL);
    int status = 0;
    // Waiting for the child to be gone ensures that its file locks are released before the checks
    // open the database.
    waitpid(child, &status, 0);
    close(ready[0]);
    close(ready[1]);

    auto r = raw();
    EXPECT_EQ(r.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(r.integer("SELECT COUNT(*) FROM outbox WHERE state = 'sent'"), 0);
    EXPECT_EQ(r.integer("SELECT COUNT(*) FROM outbox WHERE state = 'in_flight'"), 2);
    // One millisecond before the lease ends, only the third item is free. This claim gives it a
    // new lease, so at exactly kLeaseMs the next call returns the child's two items and not all
    // three.
    auto early = claim_outbox_batch(store(), kDurableNow + kLeaseMs - 1, 10);
    ASSERT_OK(early);
    EXPECT_EQ(early->size(), 1u);  // only the one the child never claimed
    auto after = claim_outbox_batch(store(), kDurableNow + kLeaseMs, 10);
    ASSERT_OK(after);
    EXPECT_EQ(after->size(), 2u);
}

// While a connection is kept open the per-call connections leave their writes in the log rather
// than checkpointing on every close; a process killed then loses none of them, and the last
// close still moves the log into the database.
TEST_F(DurabilityTest, KeptOpenConnectionLeavesTheLogToFillAndLosesNothing) {
    namespace fs = std::filesystem;
    const fs::path wal = db_path().string() + "-wal";
    // A missing log counts as size 0, because SQLite normally deletes the file when the last
    // connection closes.
    auto wal_size = [&] { return fs::exists(wal) ? fs::file_size(wal) : 0; };
    ASSERT_OK(set_metadata_values(store(), {{"before", "1"}}));
    EXPECT_EQ(wal_size(), 0u) << "the last close checkpoints the log";

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // This connection has to stay alive through the loop. While it is open, the connection
        // each write opens and closes is never the last one, so no close moves the log into the
        // database.
        auto kept = keep_open(store());
        if (!kept) _exit(2);
        for (int i = 0; i < 20; ++i)
            if (!set_metadata_values(store(), {{"k" + std::to_string(i), std::string(3000, 'x')}}))
                _exit(3);
        char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(4);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // Twenty values of 3000 bytes make 60,000 bytes. A log larger than that shows that all the
    // writes are still in it when the process is killed.
    EXPECT_GT(wal_size(), 20u * 3000u) << "the writes were checkpointed on close";
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    close(ready[1]);

    {
        auto kept = keep_open(store());
        ASSERT_OK(kept);
        // Declared after the kept connection and so closed before it. The kept one is then the
        // last to close, and its close is what empties the log.
        auto r = raw();
        EXPECT_EQ(r.text("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(r.integer("SELECT COUNT(*) FROM client_metadata WHERE key LIKE 'k%'"), 20);
    }
    EXPECT_EQ(wal_size(), 0u) << "the kept connection's close checkpoints what is left";
    auto last = get_metadata(store(), "k19");
    ASSERT_OK(last);
    EXPECT_EQ(*last, std::string(3000, 'x'));
}

// Each multi-table write fails as a whole when its last statement is made to fail.
class InjectedFailureTest : public StoreTest {
protected:
    // The trigger is stored in the database itself, so it also fires for the connections the store
    // opens. RAISE(ABORT) undoes only the statement that hit it; earlier statements of the
    // transaction stay until the store rolls back, which is what these tests check.
    void fail_on(const std::string& when) {
        raw().exec("CREATE TRIGGER injected " + when + " BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    }
    // Looks for the injected text in the error, so a write that failed early for some other reason
    // does not pass as a rollback.
    void expect_injected(const Status& st) {
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().full().find("injected failure"), std::string::npos) << st.error().full();
    }
    std::int64_t count(const char* table) { return raw().integer(std::string("SELECT COUNT(*) FROM ") + table); }
};

TEST_F(InjectedFailureTest, EnqueueKeepsOutboxCopyAndSnapshotTogether) {
    fail_on("BEFORE INSERT ON crypto_state");
    expect_injected(put_outbox(store(), id(1), id(9), kDurableNow));
    EXPECT_EQ(count("outbox"), 0);
    EXPECT_EQ(count("decrypted_messages"), 0);
}

TEST_F(InjectedFailureTest, PromotionKeepsThePlaintextRowInFlight) {
    ASSERT_OK(enqueue_pending_plaintext(store(), id(1), id(9), "text", to_bytes("a"), kDurableNow));
    auto claims = claim_pending_plaintexts(store(), kDurableNow, 1);
    ASSERT_OK(claims);
    // Set up only after the enqueue and the claim have worked, so just the promotion meets it. The
    // row must remain in_flight with no outbox entry, or the message could be sent from one table
    // and promoted again from the other.
    fail_on("BEFORE DELETE ON pending_plaintext_messages");
    auto promoted = promote_pending_plaintext(store(), (*claims)[0], to_bytes("c"), SnapshotExpectation::none(), Bytes{1});
    ASSERT_FALSE(promoted);
    EXPECT_EQ(count("outbox"), 0);
    EXPECT_EQ(count("crypto_state"), 0);
    EXPECT_EQ(raw().text("SELECT state FROM pending_plaintext_messages"), "in_flight");
}

TEST_F(InjectedFailureTest, DecryptionBatchStoresAllOrNothing) {
    auto events = std::vector{event(1, id(9), id(5), id(1)), event(2, id(9), id(5), id(2))};
    ASSERT_OK(apply_sync_batch(store(), events, "c"));
    // The WHEN clause lets the first message through and stops the second, so there is a stored
    // row to take back. The unread count must still be 2 and no snapshot may be saved.
    fail_on("BEFORE INSERT ON decrypted_messages WHEN NEW.client_event_id = " + sq(id(2)));
    std::vector<DecryptedMessage> batch{{id(1), "text", to_bytes("one")}, {id(2), "text", to_bytes("two")}};
    expect_injected(save_decryption_batch(store(), batch, SnapshotExpectation::none(), Bytes{1}));
    EXPECT_EQ(count("decrypted_messages"), 0);
    EXPECT_EQ(count("crypto_state"), 0);
    EXPECT_EQ(raw().integer("SELECT unread_count FROM conversation_summary_projection"), 2);
    // The snapshot holds a byte here, so the empty batch alone is enough for the refusal.
    EXPECT_ERROR(save_decryption_batch(store(), {}, SnapshotExpectation::none(), Bytes{1}),
                 "decryption batch and crypto snapshot cannot be empty");
}

TEST_F(InjectedFailureTest, MarkSentKeepsNoEventWhenTheRowUpdateFails) {
    ASSERT_OK(put_outbox(store(), id(1), id(9), kDurableNow));
    // Installed after the row is queued, so it hits only the change to sent. The delivered event
    // and the conversation summary must vanish with it, leaving the row pending as if the call had
    // not been made.
    fail_on("BEFORE UPDATE ON outbox");
    expect_injected(mark_outbox_sent(store(), id(1), event(7, id(9), id(5), id(1))));
    EXPECT_EQ(count("cached_events"), 0);
    EXPECT_EQ(count("conversation_summary_projection"), 0);
    EXPECT_EQ(raw().text("SELECT state FROM outbox"), "pending");
}

}  // namespace
}  // namespace quoralin::client_core::store::testing

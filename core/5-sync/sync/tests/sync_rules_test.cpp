// The pass's status table, the wake-up's notify-one rule and the preference reader.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <quoralin/store/account.hpp>

#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "sync_parts.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quoralin;
using client_core::FlushOutcome;
using client_core::sync::PassResults;
using client_core::sync::Received;

// Each case names only the results it changes, and several set two or three at once, so the
// expected state also shows which row wins when more than one could match.
TEST(SyncRules, StatusTableFirstMatchingRowWins) {
    using client_core::PassState;
    using client_core::PassStatus;
    // The unexpected value converts to whichever result type the field has, so one lambda can fail
    // every step. The error carries neither the unauthorised kind nor SQLite text, so it stands
    // for an ordinary failure.
    const auto bad = [] { return tl::unexpected(Error("x")); };
    struct Case {
        PassResults r;
        PassStatus status;
    };
    std::vector<Case> cases;
    // Every case starts from a fresh PassResults, so no change leaks into the next case.
    auto with = [&](auto change, PassStatus status) {
        PassResults r;
        change(r);
        cases.push_back({std::move(r), status});
    };
    with([&](PassResults& r) { r.prepared = bad(); r.flush = bad(); }, {PassState::queued_offline});
    // Compared with the case above, the preparation did not fail here, and that turns
    // queued_offline into offline.
    with([&](PassResults& r) { r.flush = bad(); r.received = bad(); }, {PassState::offline});
    // The true in the flush outcome outranks the decryption failure set beside it.
    with([&](PassResults& r) { r.flush = FlushOutcome{2, 1, true}; r.decrypted = bad(); }, {PassState::session_revoked});
    // Refused credentials on the pages explain the failed preparation too.
    with([&](PassResults& r) { r.prepared = bad(); r.received = tl::unexpected(Error(ErrorKind::unauthorised, "x")); },
         {PassState::session_revoked});
    with([&](PassResults& r) { r.decrypted = bad(); r.received = bad(); }, {PassState::decrypt_failed});
    // The three prepared items do not show in the status: a failed receive leaves the counts at
    // their defaults.
    with([&](PassResults& r) { r.received = bad(); r.prepared = 3; }, {PassState::offline});
    // The counts 1, 2, 3 and 4 all differ, so a mix-up between prepared, flushed, received and
    // decrypted would fail the comparison.
    with([&](PassResults& r) { r.prepared = 1; r.flush = FlushOutcome{2, 0, false}; r.received = Received{3, true, "c"}; r.decrypted = 4; },
         {PassState::moved, 1, 2, 3, 4, true});
    with([&](PassResults& r) { r.received = Received{0, true, "c"}; }, {PassState::more_to_load, 0, 0, 0, 0, true});
    with([&](PassResults& r) { r.flush = FlushOutcome{0, 5, false}; }, {PassState::active, 0, 0, 0, 0, true});
    // What the store refuses is no network failure: a full disk anywhere in the pass, then a page it would not take.
    const auto full = [] { return tl::unexpected(Error("SQLITE_FULL (13): database or disk is full").context("x")); };
    // With a plain error in place of the full disk this is the first case, which gives
    // queued_offline, so the disk row has to be checked earlier.
    with([&](PassResults& r) { r.prepared = full(); r.flush = bad(); }, {PassState::disk_full});
    with([&](PassResults& r) { r.received = full(); }, {PassState::disk_full});
    with([&](PassResults& r) { r.flush = bad(); r.decrypted = full(); r.received = full(); }, {PassState::disk_full});
    const auto refused_page = [] {
        return tl::unexpected(Error("SQLITE_CONSTRAINT (1299): NOT NULL constraint failed: cached_events.x")
                                  .context(client_core::sync::kStoreRefusedPage));
    };
    // The expected text is the SQLite message alone, without the label that context() added.
    with([&](PassResults& r) { r.prepared = bad(); r.flush = bad(); r.received = refused_page(); },
         {PassState::receive_stopped, 0, 0, 0, 0, false,
          "SQLITE_CONSTRAINT (1299): NOT NULL constraint failed: cached_events.x"});
    for (const auto& c : cases)
        EXPECT_EQ(client_core::sync::pass_status(c.r), c.status) << client_core::describe(c.status.state);
}

// Runs one wait on a fresh runtime; true when a wake-up ended it.
bool wait_once(client_core::SyncControl& control, std::chrono::milliseconds length) {
    return quoralin::testing::run(client_core::sync::wait_or_wake(control, length));
}

TEST(SyncRules, WakeUpsAreKeptForTheNextWaitAndCountOnce) {
    client_core::SyncControl control;
    EXPECT_FALSE(wait_once(control, 1ms));
    for (int i = 0; i < 5; ++i) control.wake();  // while nobody waits
    // The ten seconds are only an upper limit. A kept wake-up ends the wait early, while a lost
    // one would let it run out and return false.
    EXPECT_TRUE(wait_once(control, 10s));
    EXPECT_FALSE(wait_once(control, 1ms));  // the five gave one

    // The delay lets the wait begin first. Should the wake-up still come early, it is kept and the
    // wait returns true all the same.
    std::thread waker([&] {
        std::this_thread::sleep_for(20ms);
        control.wake();
    });
    EXPECT_TRUE(wait_once(control, 10s));  // from another thread, mid-wait
    waker.join();
    control.request_stop();
    EXPECT_TRUE(control.stop_requested());
    EXPECT_TRUE(wait_once(control, 10s));
}

// A missing row reads as true, but a stored value that is not recognised reads as false. Letter
// case is ignored, surrounding spaces are not.
TEST(SyncRules, BooleanPreferences) {
    quoralin::testing::TempDir dir;
    auto store = client_core::store::open_local_store(dir.path / "client.sqlite3").value();
    EXPECT_TRUE(client_core::store::read_bool_preference(store, "notifications_enabled"));  // no row
    const std::pair<const char*, bool> cases[] = {{"true", true}, {"TRUE", true}, {"True", true}, {"1", true},
                                                  {"0", false}, {"false", false}, {"yes", false}, {" true", false},
                                                  {"", false}};
    for (const auto& [value, expected] : cases) {
        // All cases write the same key, so a failed write would leave the previous value to be
        // read. The assertion therefore ends the test there.
        ASSERT_TRUE(client_core::store::set_metadata(store, "notifications_enabled", value));
        EXPECT_EQ(client_core::store::read_bool_preference(store, "notifications_enabled"), expected) << value;
    }
}

}  // namespace

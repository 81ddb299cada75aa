// Scripted server faults: retries with their delays, refused authorization, a stale cursor, an
// unreadable page and one undecryptable event among good ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include <sqlite3.h>

#include <quoralin/records/encoding.hpp>
#include <quoralin/store/account.hpp>
#include <quoralin/store/ingest.hpp>
#include <quoralin/store/queues.hpp>

#include "sync_support.hpp"

namespace {

using namespace std::chrono_literals;
using quoralin::testing::Device;
using quoralin::testing::wall_ms;
using Pair = quoralin::testing::DevicePair;
namespace cs = quoralin::client_core::store;
namespace records = quoralin::records;

// Gives 0 both for a row that was never tried and for an id the outbox does not hold, so a test
// that needs the row to exist checks the optional itself.
std::uint32_t attempts(const Device& d, const cs::Uuid& id) {
    auto s = cs::outbox_item_status(d.store(), id).value();
    return s ? s->attempt_count : 0;
}

// Looks only at statuses from index `from` on, so an equal status shown earlier cannot satisfy the
// wait. Each poll searches a fresh copy, and the min keeps the start iterator in range when `from`
// is past the end.
bool status_after(Device& d, std::size_t from, const std::string& text) {
    return d.wait_until([&] {
        auto s = d.seen().statuses;
        return std::find(s.begin() + static_cast<std::ptrdiff_t>(std::min(from, s.size())), s.end(), text) != s.end();
    });
}

TEST(SyncFaults, ServerErrorsRetryAfterDoublingDelaysThenDeliver) {
    Pair p;
    p.server.fault({{"route", "POST /v2/events"}, {"status", 500}, {"count", 3}});
    const std::int64_t t0 = wall_ms() + 1000;
    // A's clock is pinned, so a retry falls due only when the test moves the time, however slowly
    // the passes run.
    p.a_fixed->store(t0);
    const auto id = p.a.queue_text(p.chat, "после сбоев");
    p.a.control().wake();
    ASSERT_TRUE(p.a.wait_until([&] { return attempts(p.a, id) == 1; }));
    EXPECT_EQ(cs::outbox_item_status(p.a.store(), id).value()->last_error, "server returned HTTP 500");

    // {clock after t0, attempts once a few passes ran at that time}
    const std::pair<std::int64_t, std::uint32_t> steps[] = {{499, 1}, {500, 2}, {1499, 2}, {1500, 3}, {3499, 3}};
    // Failures at +0, +500 and +1500 are followed by delays of 500, 1000 and 2000 ms, so retries
    // fall due at +500, +1500 and +3500. The steps probe one millisecond before a due time and the
    // due time itself; several passes run at each, so an unchanged count means the row was held
    // back, not that no pass came by.
    for (const auto& [at, expected] : steps) {
        p.a_fixed->store(t0 + at);
        ASSERT_TRUE(Pair::more_passes(p.a, 3));
        EXPECT_EQ(attempts(p.a, id), expected) << "at +" << at << " ms";
    }
    // The three scripted errors are used up by now, so the fourth attempt is the one that
    // delivers.
    p.a_fixed->store(t0 + 3500);
    ASSERT_TRUE(p.b.wait_for_message(p.chat, "после сбоев"));
    EXPECT_EQ(cs::outbox_item_status(p.a.store(), id).value()->state, cs::QueueState::sent);
}

TEST(SyncFaults, RefusedRequestsShowTheirStatus) {
    Pair p;
    p.b.stop();  // faults are per route: only A may meet them
    struct Case {
        const char* route;
        int status;
        const char* text;
    };
    // A refusal on the outbox or while fetching, discovery included, becomes session_revoked.
    // Other failures while fetching show as offline, and so does a failed acknowledgement, because
    // pass() then replaces the received result with that error even though the pages were stored.
    const Case cases[] = {
        {"POST /v2/events", 401, "session_revoked"},
        {"POST /v2/events", 403, "session_revoked"},
        {"GET /v2/sync", 401, "session_revoked"},
        {"GET /v2/conversations", 403, "session_revoked"},
        {"GET /v2/conversations", 503, "offline"},
        {"POST /v2/sync/ack", 500, "offline"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(Pair::more_passes(p.a, 1));
        // Taken before the fault is set, so the status of the pass that meets it cannot land in
        // front of the search range.
        const auto from = p.a.seen().statuses.size();
        p.server.fault({{"route", c.route}, {"status", c.status}, {"count", 1}});
        p.a.queue_text(p.chat, std::string("текст для ") + c.route);
        p.a.control().wake();
        EXPECT_TRUE(status_after(p.a, from, c.text)) << c.route << " " << c.status;
        // The fault answers one request only, so the queue must drain afterwards; this also keeps
        // one case's message out of the next.
        EXPECT_TRUE(p.a.wait_until([&] { return cs::pending_send_count(p.a.store()).value() == 0; }));
    }
    // A refusal is shown as a status, but none of these cases may end the loop.
    EXPECT_EQ(p.a.seen().ended, 0);
}

TEST(SyncFaults, StaleCursorIsRecovered) {
    Pair p;
    p.b.stop();
    ASSERT_TRUE(cs::set_metadata(p.b.store(), "v2_sync_cursor", "7.forged"));
    // An acknowledged pass leaves both a cursor and this mark, so the two are forged together,
    // while B is stopped and cannot overwrite them.
    ASSERT_TRUE(cs::set_metadata(p.b.store(), "v2_server_sequence_cache_v1", "1"));
    p.a.queue_text(p.chat, "после восстановления");
    p.a.control().wake();
    p.b.start();
    ASSERT_TRUE(p.b.wait_for_message(p.chat, "после восстановления"));
    // Pages are stored before the acknowledgement saves a cursor, so the message arriving does not
    // yet prove that the forged one was replaced.
    ASSERT_TRUE(p.b.wait_until([&] { return cs::get_metadata(p.b.store(), "v2_sync_cursor").value() != "7.forged"; }));
}

TEST(SyncFaults, UnreadablePageStoresNothingOfIt) {
    Pair p;
    p.b.stop();
    const auto id = p.a.queue_text(p.chat, "со второй попытки");
    p.a.control().wake();
    ASSERT_TRUE(p.a.wait_until([&] {
        auto s = cs::outbox_item_status(p.a.store(), id).value();
        return s && s->state == cs::QueueState::sent;
    }));
    // A's own passes also request this route and could use up the single fault meant for B.
    p.a.stop();

    p.server.fault({{"route", "GET /v2/sync"}, {"malformed", true}, {"count", 1}});
    auto slow = quoralin::testing::quick_timings();
    // With both waits at 60 s no timed pass follows the failed one, so the checks below see what
    // that pass alone left behind.
    slow.online_idle = slow.offline = 60s;
    p.b.start(slow);
    ASSERT_TRUE(p.b.wait_for_status("offline"));
    EXPECT_EQ(p.copies(p.b, "со второй попытки"), 0u);
    // Catches an event that was stored but not decrypted, which a look at the messages alone could
    // miss.
    EXPECT_TRUE(cs::undecrypted_events_of_kind(p.b.store(), "message.olm.v1").value().empty());
    p.b.control().wake();
    ASSERT_TRUE(p.b.wait_for_message(p.chat, "со второй попытки"));
}

// B's event table as a newer version might leave it: a column this one does not fill, required for
// every row from now on. Receiving stops at the first event it refuses, says why, and waits as a
// failed pass does; the cursor stays before that event, and a store that takes it again gets it.
TEST(SyncFaults, EventsTheStoreRefusesStopReceivingWithTheReason) {
    Pair p;
    p.b.stop();
    const auto cursor_before = cs::get_metadata(p.b.store(), "v2_sync_cursor").value();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(p.b.store().path().c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        // The newest sequence is the limit of the new CHECK. If it is 7, rows up to 7 may keep a
        // NULL in the new column, while an insert at 8 that leaves it NULL is refused. COALESCE
        // gives 0 for an empty table.
        sqlite3_prepare_v2(db, "SELECT COALESCE(MAX(server_sequence), 0) FROM cached_events", -1, &st, nullptr);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        const auto newest = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        // The rows already there were written without it.
        const std::string alter = "ALTER TABLE cached_events ADD COLUMN newer_field TEXT CHECK (newer_field IS NOT NULL "
                                  "OR server_sequence <= " + std::to_string(newest) + ")";
        ASSERT_EQ(sqlite3_exec(db, alter.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    p.a.queue_text(p.chat, "дойдёт позже");
    p.a.control().wake();
    ASSERT_TRUE(p.a.wait_until([&] { return cs::pending_send_count(p.a.store()).value() == 0; }));

    p.b.start();
    ASSERT_TRUE(p.b.wait_for_status("receive_stopped"));
    const auto first = p.b.seen();
    // The reason is in the pass's detail, which the status text does not carry: pass_status takes
    // it from the error chain, one level below the store's refusal.
    const auto stopped = std::find_if(first.passes.begin(), first.passes.end(), [](const auto& s) {
        return s.state == quoralin::client_core::PassState::receive_stopped;
    });
    ASSERT_NE(stopped, first.passes.end());
    EXPECT_NE(stopped->detail.find("CHECK constraint failed"), std::string::npos) << stopped->detail;
    EXPECT_FALSE(stopped->online);
    // Each pass waits out the failed pass's delay (100 ms here) before it tries again.
    std::this_thread::sleep_for(1s);
    const auto later = p.b.seen();
    const auto passes = later.pass_starts.size() - first.pass_starts.size();
    // At 100 ms a wait about ten passes fit into the second; 12 leaves some slack, while a loop
    // that did not wait would go far beyond it.
    EXPECT_LE(passes, 12u) << "the loop spins on the refused page";
    // A failed fetch never reaches acknowledge, which is what saves the cursor.
    EXPECT_EQ(cs::get_metadata(p.b.store(), "v2_sync_cursor").value(), cursor_before);
    EXPECT_EQ(p.copies(p.b, "дойдёт позже"), 0u);
    p.b.stop();

    // The store takes the event again (the newer build's column gone): it arrives from where the cursor stayed.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(p.b.store().path().c_str(), &db), SQLITE_OK);
        // SQLite drops a CHECK declared on the column together with the column, so inserts work
        // again without rebuilding the table.
        ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE cached_events DROP COLUMN newer_field", nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    p.b.start();
    ASSERT_TRUE(p.b.wait_for_message(p.chat, "дойдёт позже"));
}

// Spoils the Olm body inside the one envelope of an outbox row.
void spoil_row(const Device& d, const cs::Uuid& id) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(d.store().path().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);  // a running loop may hold the write lock a moment
    sqlite3_stmt* read = nullptr;
    sqlite3_prepare_v2(db, "SELECT ciphertext FROM outbox WHERE client_event_id = ?", -1, &read, nullptr);
    const auto text = id.to_string();
    sqlite3_bind_text(read, 1, text.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(read), SQLITE_ROW);
    // Copied out at once, because the blob pointer is no longer valid after the statement is
    // finalized.
    std::string payload(static_cast<const char*>(sqlite3_column_blob(read, 0)),
                        static_cast<std::size_t>(sqlite3_column_bytes(read, 0)));
    sqlite3_finalize(read);

    auto json = nlohmann::json::parse(payload);
    auto& envelope = json["envelopes"][0]["ciphertext"];
    // The row's JSON holds the envelope as base64url text, which is itself JSON with the Olm body
    // inside, so both layers are opened here and closed again below.
    auto inner_bytes = records::base64url_decode(envelope.get<std::string>()).value();
    auto inner = nlohmann::json::parse(std::string(inner_bytes.begin(), inner_bytes.end()));
    auto body = inner["olm_message"]["body"].get<std::string>();
    // Swaps one character for a different base64 letter: 'A' becomes 'B', anything else becomes
    // 'A'. Length and alphabet stay valid, so the damage shows up at decryption and not while
    // parsing.
    body[body.size() / 2] = body[body.size() / 2] == 'A' ? 'B' : 'A';
    inner["olm_message"]["body"] = body;
    const auto spoiled = inner.dump();
    // `envelope` is a reference into `json`, so this assignment has to come before the dump.
    envelope = records::base64url_encode({reinterpret_cast<const std::uint8_t*>(spoiled.data()), spoiled.size()});
    payload = json.dump();

    sqlite3_stmt* write = nullptr;
    sqlite3_prepare_v2(db, "UPDATE outbox SET ciphertext = ? WHERE client_event_id = ?", -1, &write, nullptr);
    sqlite3_bind_blob(write, 1, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(write, 2, text.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(write), SQLITE_DONE);
    sqlite3_finalize(write);
    sqlite3_close(db);
}

TEST(SyncFaults, OneUndecryptableEventDoesNotHoldBackTheOthers) {
    Pair p;
    p.b.stop();
    // Encrypted but held back, so one row can be spoiled before it is sent: the first is refused
    // and the others wait behind it in the outbox.
    p.server.fault({{"route", "POST /v2/events"}, {"status", 503}, {"count", 100000}});
    std::vector<cs::Uuid> ids;
    for (int i = 0; i < 10; ++i) ids.push_back(p.a.queue_text(p.chat, "сообщение " + std::to_string(i)));
    p.a.control().wake();
    // An attempt on the first row shows the fault is holding the queue; a row for every id shows
    // all ten are encrypted and that the one to spoil exists.
    ASSERT_TRUE(p.a.wait_until([&] {
        return attempts(p.a, ids[0]) >= 1 && std::all_of(ids.begin(), ids.end(), [&](const cs::Uuid& id) {
                   return cs::outbox_item_status(p.a.store(), id).value().has_value();
               });
    }));
    // The order matters: A stops before the faults are cleared, or its loop could send the fifth
    // row before it is spoiled.
    p.a.stop();
    p.server.clear_faults();
    spoil_row(p.a, ids[4]);
    p.start_a();
    ASSERT_TRUE(p.a.wait_until([&] { return cs::pending_send_count(p.a.store()).value() == 0; }));

    p.b.start();
    for (int i = 0; i < 10; ++i) {
        if (i == 4) continue;
        EXPECT_TRUE(p.b.wait_for_message(p.chat, "сообщение " + std::to_string(i))) << i;
    }
    ASSERT_TRUE(p.b.wait_until([&] { return cs::get_metadata(p.b.store(), "v2_server_sequence_cache_v1").value() == "1"; }));
    const auto left = cs::undecrypted_events_of_kind(p.b.store(), "message.olm.v1").value();
    ASSERT_EQ(left.size(), 1u);
    // The event left over must be the spoiled one, not merely some single event.
    EXPECT_EQ(left.front().client_event_id, ids[4]);
    const auto statuses = p.b.seen().statuses;
    // One bad event leaves decrypt_pending successful; decrypt_failed is kept for a failure of the
    // whole step.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "decrypt_failed"), 0);
}

}  // namespace

/*
 * Moves items of the three queue tables between waiting and leased, counting attempts and spacing
 * retries. claim_items leases due items; the holder then gives them back through release_claims,
 * record_queue_failure or defer_item. Those three match the id, the in_flight state and the exact
 * lease end, so a holder whose lease was replaced changes nothing. Ten attempts keep an item out
 * of further claims, and retry_failed_item resets it. The remaining functions choose creation
 * times, count unsent items and free leases left behind.
 */
#include "queue_rules.hpp"

#include <algorithm>
#include <limits>

#include "connect.hpp"
#include "quoralin/store/text.hpp"

namespace quoralin::client_core::store {

// SQL cannot bind a table name as a parameter, so callers join this result into their statements.
// It comes from fixed literals only, and a value outside the enum falls back to the outbox.
const char* table_name(QueueTable table) {
    switch (table) {
        case QueueTable::outbox: return "outbox";
        case QueueTable::pending_plaintext: return "pending_plaintext_messages";
        case QueueTable::pending_upload: return "pending_upload_messages";
    }
    return "outbox";
}

// The limit itself is allowed: 262144 bytes pass, 262145 do not, and an empty payload is refused.
bool payload_size_ok(std::span<const std::uint8_t> bytes) { return !bytes.empty() && bytes.size() <= kMaxPayloadBytes; }

// Makes one line of at most 160 code points. Invalid UTF-8 is decoded first because the cut counts
// code points, and "\r\n" becomes two spaces since each character is replaced by itself.
std::string sanitize_error_text(std::string_view raw) {
    std::string cleaned = text::is_valid_utf8(raw)
                              ? std::string(raw)
                              : text::decode_lossy({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
    std::replace(cleaned.begin(), cleaned.end(), '\r', ' ');
    std::replace(cleaned.begin(), cleaned.end(), '\n', ' ');
    return text::first_code_points(cleaned, 160);
}

// The delay doubles from 500 ms: attempt 1 gives 500, attempt 2 gives 1000, attempt 7 gives 32000,
// and attempt 8 would give 64000 but is capped at 60000. Limiting the shift to 7 keeps it valid
// for huge counts, and testing for 0 stops the unsigned subtraction from wrapping.
std::int64_t retry_delay_ms(std::uint32_t attempts) {
    const std::int64_t shift = std::min<std::int64_t>(attempts == 0 ? 0 : attempts - 1, 7);
    return std::min<std::int64_t>(std::int64_t{500} << shift, 60000);
}

namespace {

// Items that hold back every later item of their conversation: typed order is kept across the
// pending plaintexts and the outbox, so nothing is sent or encrypted ahead of an older item that
// is still waiting and cannot go in this claim (leased elsewhere, or not due). An item whose
// attempts are spent holds nothing back; uploads still in progress hold nothing back either,
// until their announcement is in the outbox. Only unsent rows are read (the ready indexes).
constexpr const char* kOutboxHeld = R"sql(
SELECT conversation_id, created_at_ms, client_event_id FROM outbox
WHERE state IN ('pending', 'in_flight') AND attempt_count < 10 AND (state = 'in_flight' OR next_attempt_at_ms > ?1)
UNION ALL
SELECT conversation_id, created_at_ms, client_event_id FROM pending_plaintext_messages WHERE attempt_count < 10
)sql";
// Encryption keeps typed order among the plaintexts only: an older row still in the outbox does
// not stop the next one from being encrypted, it only stops it from being sent.
constexpr const char* kPlaintextHeld = R"sql(
SELECT conversation_id, created_at_ms, client_event_id FROM pending_plaintext_messages
WHERE attempt_count < 10 AND (state = 'in_flight' OR next_attempt_at_ms > ?1)
)sql";

std::string pick_sql(QueueTable table) {
    const std::string t = table_name(table);
    // Uploads have no held set, so they are picked by due time and attempts alone.
    const char* held = table == QueueTable::outbox              ? kOutboxHeld
                       : table == QueueTable::pending_plaintext ? kPlaintextHeld
                                                                : nullptr;
    std::string sql;
    if (held) sql = std::string("WITH held(conversation_id, created_at_ms, client_event_id) AS MATERIALIZED (") + held + ") ";
    sql += "SELECT client_event_id FROM " + t +
           " q WHERE state = 'pending' AND attempt_count < 10 AND next_attempt_at_ms <= ?1 ";
    // The pair comparison breaks equal times by id, matching the ORDER BY. With a held item at
    // time 200, a due item of the same conversation at 300 stays behind while one at 100 may go.
    if (held)
        sql += "AND NOT EXISTS (SELECT 1 FROM held h WHERE h.conversation_id = q.conversation_id "
               "AND (h.created_at_ms, h.client_event_id) < (q.created_at_ms, q.client_event_id)) ";
    return sql + "ORDER BY created_at_ms, client_event_id LIMIT ?2";
}

}  // namespace

// The commit comes last, so an error from read_row returns before it. read_row runs while SQLite's
// write lock is held, which makes slow work there block other writers.
Status claim_items(const ClientStore& store, QueueTable table, std::int64_t now_ms, std::size_t limit,
                   const char* columns, const std::function<Status(const sql::Statement&, std::int64_t)>& read_row) {
    const std::string t = table_name(table);
    // A limit of 0 still claims one item, and 1000 claims at most 64.
    const auto clamped = static_cast<std::int64_t>(std::clamp<std::size_t>(limit, 1, 64));
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin(conn));
    // Must run before the pick: an expired row left in_flight could not be chosen and would go on
    // holding back later items of its conversation. The attempt count stays as it was.
    QS_TRY(sql::run(conn,
                    "UPDATE " + t + " SET state = 'pending', lease_until_ms = NULL "
                    "WHERE state = 'in_flight' AND lease_until_ms <= ?1",
                    now_ms));
    std::vector<std::string> picked;
    {
        // Picked in one ordered pass, so a conversation's claimable items are taken as a run in
        // typed order: the claimer settles them in that order.
        QS_ASSIGN(auto st, conn.prepare(pick_sql(table)));
        st.bind(1, now_ms).bind(2, clamped);
        for (;;) {
            QS_ASSIGN(bool row, st.step());
            if (!row) break;
            QS_ASSIGN(auto id, st.text(0));
            picked.push_back(std::move(id));
        }
    }
    // Items of one claim share this end time. It doubles as the token the holder must present when
    // settling them.
    const std::int64_t lease = now_ms + kLeaseMs;
    for (const auto& id : picked) {
        QS_TRY(sql::run(conn,
                        "UPDATE " + t + " SET state = 'in_flight', lease_until_ms = ?2, last_error = NULL "
                        "WHERE client_event_id = ?1 AND state = 'pending'",
                        id, lease));
        // Read after the update, so the row shows its leased state. `columns` is joined in as SQL
        // text and must be a valid select list for this table.
        QS_ASSIGN(auto st, conn.prepare(std::string("SELECT ") + columns + " FROM " + t + " WHERE client_event_id = ?1"));
        st.bind(1, id);
        QS_ASSIGN(bool row, st.step());
        if (!row) return fail("claimed queue item vanished");
        QS_TRY(read_row(st, lease));
    }
    return tx.commit();
}

// A lease that no longer matches adds nothing and does not stop the rest. The same lease listed
// twice counts once, because the first update has already made the row pending.
Result<std::size_t> release_claims(const ClientStore& store, QueueTable table, std::span<const QueueLease> leases) {
    if (leases.empty()) return std::size_t{0};
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin(conn));
    std::size_t released = 0;
    for (const auto& lease : leases) {
        QS_TRY(sql::run(conn,
                        std::string("UPDATE ") + table_name(table) +
                            " SET state = 'pending', lease_until_ms = NULL "
                            "WHERE client_event_id = ?1 AND state = 'in_flight' AND lease_until_ms = ?2",
                        lease.client_event_id, lease.lease_until_ms));
        released += static_cast<std::size_t>(conn.changes());
    }
    QS_TRY(tx.commit());
    return released;
}

// Returns false when the lease no longer matches, and an error when the row is gone altogether.
Result<bool> record_queue_failure(const ClientStore& store, QueueTable table, const QueueLease& lease,
                                  std::int64_t now_ms, std::string_view error_text, Failure failure) {
    const std::string t = table_name(table);
    QS_ASSIGN(auto conn, connect(store));
    std::uint32_t attempts = 0;
    {
        QS_ASSIGN(auto st, conn.prepare("SELECT attempt_count FROM " + t + " WHERE client_event_id = ?1"));
        st.bind(1, lease.client_event_id);
        QS_ASSIGN(bool row, st.step());
        if (!row) return fail("query returned no rows");
        QS_ASSIGN(attempts, st.u32(0));
    }
    // Stops at the largest value; wrapping to 0 would make a spent item claimable again.
    if (attempts < std::numeric_limits<std::uint32_t>::max()) ++attempts;
    // The claim queries spell the limit as 10, so kAttemptLimit must not be lower, or a
    // permanently failed item would be picked again.
    if (failure == Failure::permanent) attempts = std::max(attempts, kAttemptLimit);
    QS_ASSIGN(auto st, conn.prepare("UPDATE " + t + " SET state = 'pending', attempt_count = ?3, lease_until_ms = NULL, "
                                    "next_attempt_at_ms = ?4, last_error = ?5 "
                                    "WHERE client_event_id = ?1 AND state = 'in_flight' AND lease_until_ms = ?2"));
    st.bind(1, lease.client_event_id).bind(2, lease.lease_until_ms).bind(3, std::int64_t{attempts});
    // The delay uses the raised count, so a first failure is due again after 500 ms and a third
    // after 2000 ms.
    st.bind(4, now_ms + retry_delay_ms(attempts)).bind(5, sanitize_error_text(error_text));
    QS_TRY(st.run());
    return st.changes() == 1;
}

// Unlike a recorded failure this leaves attempt_count alone, so an item can be deferred repeatedly
// without running out of attempts. The wait is therefore fixed instead of growing.
Result<bool> defer_item(const ClientStore& store, QueueTable table, const QueueLease& lease, std::int64_t now_ms,
                        std::string_view error_text) {
    const std::string cleaned = sanitize_error_text(error_text);
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto st, conn.prepare(std::string("UPDATE ") + table_name(table) +
                                    " SET state = 'pending', lease_until_ms = NULL, next_attempt_at_ms = ?3, "
                                    "last_error = ?4 WHERE client_event_id = ?1 AND state = 'in_flight' "
                                    "AND lease_until_ms = ?2"));
    st.bind(1, lease.client_event_id).bind(2, lease.lease_until_ms).bind(3, now_ms + kDeferralMs).bind(4, cleaned);
    QS_TRY(st.run());
    return st.changes() == 1;
}

Result<bool> defer_queue_item(const ClientStore& store, std::string_view table, const QueueLease& lease,
                              std::int64_t now_ms, std::string_view error_text) {
    // The caller's string is only compared; the SQL is built from the matching enum value's own
    // name.
    for (auto t : {QueueTable::outbox, QueueTable::pending_upload, QueueTable::pending_plaintext})
        if (table == table_name(t)) return defer_item(store, t, lease, now_ms, error_text);
    return fail("unsupported durable queue table");
}

// Guards typed order against a clock that stands still or goes back: with the newest item at 5000,
// a clock of 4000 gives 5001 and a clock of 9000 gives 9000.
Result<std::int64_t> next_local_created_at(sql::Connection& conn, const Uuid& conversation_id, std::int64_t now_ms) {
    QS_ASSIGN(auto st, conn.prepare(
                           "SELECT MAX(created_at_ms) FROM ("
                           "SELECT created_at_ms FROM outbox WHERE conversation_id = ?1 "
                           "UNION ALL SELECT created_at_ms FROM pending_plaintext_messages WHERE conversation_id = ?1 "
                           "UNION ALL SELECT created_at_ms FROM pending_upload_messages WHERE conversation_id = ?1)"));
    st.bind(1, conversation_id);
    QS_ASSIGN(bool row, st.step());
    (void)row;
    // MAX without GROUP BY yields one row even for an empty queue, with NULL in it, so emptiness
    // shows here and not in step().
    QS_ASSIGN(auto newest, st.opt_integer(0));
    if (!newest) return now_ms;
    // Adding one to the largest value would be signed overflow, so that value is kept.
    const std::int64_t after = *newest == std::numeric_limits<std::int64_t>::max() ? *newest : *newest + 1;
    return std::max(now_ms, after);
}

// Only the id is known, so all three tables are tried. Requiring spent attempts leaves an item
// still in its normal retries undisturbed, and skipping sent outbox rows keeps them from being
// queued again.
Result<bool> retry_failed_item(const ClientStore& store, const Uuid& client_event_id, std::int64_t now_ms) {
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin(conn));
    std::int64_t changed = 0;
    for (const char* sql :
         {"UPDATE pending_plaintext_messages SET state = 'pending', attempt_count = 0, next_attempt_at_ms = ?2, "
          "lease_until_ms = NULL, last_error = NULL WHERE client_event_id = ?1 AND attempt_count >= 10",
          "UPDATE pending_upload_messages SET state = 'pending', attempt_count = 0, next_attempt_at_ms = ?2, "
          "lease_until_ms = NULL, last_error = NULL WHERE client_event_id = ?1 AND attempt_count >= 10",
          "UPDATE outbox SET state = 'pending', attempt_count = 0, next_attempt_at_ms = ?2, "
          "lease_until_ms = NULL, last_error = NULL WHERE client_event_id = ?1 AND attempt_count >= 10 "
          "AND state != 'sent'"}) {
        QS_TRY(sql::run(conn, sql, client_event_id, now_ms));
        // changes() covers the latest statement only, so it is added up inside the loop.
        changed += conn.changes();
    }
    QS_TRY(tx.commit());
    return changed > 0;
}

Result<std::size_t> pending_send_count(const ClientStore& store) {
    QS_ASSIGN(auto conn, connect(store));
    // Leased items count as pending, spent ones do not. One statement reads all three tables, so
    // an item moving between them in a single transaction is not counted twice or missed.
    QS_ASSIGN(auto st, conn.prepare(
                           "SELECT (SELECT COUNT(*) FROM pending_plaintext_messages WHERE attempt_count < 10) "
                           "+ (SELECT COUNT(*) FROM pending_upload_messages WHERE attempt_count < 10) "
                           "+ (SELECT COUNT(*) FROM outbox WHERE state != 'sent' AND attempt_count < 10)"));
    QS_ASSIGN(bool row, st.step());
    (void)row;
    QS_ASSIGN(auto total, st.integer(0));
    if (total < 0) return fail("pending send count overflow");
    return static_cast<std::size_t>(total);
}

// Ignores the lease end and takes back live leases too, so call it only when no claimer is
// working. Otherwise an item could be claimed a second time while its first holder is still busy
// with it.
Result<std::size_t> return_abandoned_claims(const ClientStore& store) {
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin(conn));
    std::size_t returned = 0;
    for (auto table : {QueueTable::pending_plaintext, QueueTable::pending_upload, QueueTable::outbox}) {
        QS_TRY(sql::run(conn, std::string("UPDATE ") + table_name(table) +
                                  " SET state = 'pending', lease_until_ms = NULL WHERE state = 'in_flight'"));
        returned += static_cast<std::size_t>(conn.changes());
    }
    QS_TRY(tx.commit());
    return returned;
}

}  // namespace quoralin::client_core::store

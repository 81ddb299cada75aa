/*
 * Keeps encrypted events in a local queue until they are recorded as sent. An event enters through
 * enqueue_outbox_event, is handed out by claim_outbox_batch, and is then marked sent, released,
 * deferred or failed. Release, deferral and failure present a QueueLease and go through the rules
 * shared with the other queues, while marking an event sent needs only its id. Where several
 * tables change, one transaction covers them, so a step that fails leaves none of the changes
 * behind.
 */
#include "connect.hpp"
#include "ingest.hpp"
#include "queue_rules.hpp"
#include "snapshot.hpp"
#include "quoralin/store/text.hpp"

namespace quoralin::client_core::store {

// claim_items runs the query and calls the lambda with a row and its lease; the lambda only turns
// that row into an OutboxClaim. The lease goes into the claim so that its holder can later show
// which claim it is acting on.
Result<std::vector<OutboxClaim>> claim_outbox_batch(const ClientStore& store, std::int64_t now_ms, std::size_t limit) {
    std::vector<OutboxClaim> claims;
    QS_TRY(claim_items(store, QueueTable::outbox, now_ms, limit,
                       "client_event_id, conversation_id, event_kind, ciphertext, attempt_count",
                       [&](const sql::Statement& st, std::int64_t lease) -> Status {
                           OutboxClaim c;
                           // The indexes follow the order of the column list passed above, so the
                           // two must change together.
                           QS_ASSIGN(c.client_event_id, st.uuid(0));
                           QS_ASSIGN(c.conversation_id, st.uuid(1));
                           QS_ASSIGN(c.event_kind, st.text(2));
                           QS_ASSIGN(c.ciphertext, st.blob(3));
                           QS_ASSIGN(c.attempt_count, st.u32(4));
                           c.lease_until_ms = lease;
                           claims.push_back(std::move(c));
                           return {};
                       }));
    return claims;
}

Result<std::size_t> release_outbox_claims(const ClientStore& store, std::span<const QueueLease> leases) {
    return release_claims(store, QueueTable::outbox, leases);
}

Result<bool> record_outbox_failure(const ClientStore& store, const QueueLease& lease, std::int64_t now_ms,
                                   std::string_view error_text) {
    return record_queue_failure(store, QueueTable::outbox, lease, now_ms, error_text);
}

// Differs from record_outbox_failure only in passing Failure::permanent, where that one leaves the
// kind of failure at its default.
Result<bool> retire_outbox_item(const ClientStore& store, const QueueLease& lease, std::int64_t now_ms,
                                std::string_view error_text) {
    return record_queue_failure(store, QueueTable::outbox, lease, now_ms, error_text, Failure::permanent);
}

Result<bool> defer_outbox_item(const ClientStore& store, const QueueLease& lease, std::int64_t now_ms,
                               std::string_view error_text) {
    return defer_item(store, QueueTable::outbox, lease, now_ms, error_text);
}

// Commits the ciphertext, its plaintext under the same id and the new crypto snapshot together. If
// replacing the snapshot fails, the event is not queued either.
Status enqueue_outbox_event(const ClientStore& store, const Uuid& client_event_id, const Uuid& conversation_id,
                            std::string_view event_kind, std::span<const std::uint8_t> ciphertext,
                            std::string_view content_kind, std::span<const std::uint8_t> plaintext,
                            const SnapshotExpectation& expected_snapshot,
                            std::span<const std::uint8_t> encrypted_snapshot, std::int64_t now_ms) {
    // Arguments are checked before the database is opened, so a bad call never takes the write
    // lock.
    if (!text::within_limit_not_blank(event_kind, 96)) return fail("event kind must contain 1..=96 bytes");
    if (!payload_size_ok(ciphertext)) return fail("ciphertext must contain 1..=262144 bytes");
    if (!text::within_limit_not_blank(content_kind, 64)) return fail("content kind must contain 1..=64 bytes");
    if (!payload_size_ok(plaintext)) return fail("plaintext must contain 1..=262144 bytes");
    if (encrypted_snapshot.empty()) return fail("encrypted crypto snapshot cannot be empty");
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin(conn));
    // Read inside the transaction, so that no other writer can get between choosing the time and
    // inserting the row.
    QS_ASSIGN(auto created, next_local_created_at(conn, conversation_id, now_ms));
    // The chosen time is bound once and used for both next_attempt_at_ms and created_at_ms. With a
    // client_event_id that is already queued, the first row stays as it is.
    QS_TRY(sql::run(conn,
                    "INSERT INTO outbox (client_event_id, conversation_id, event_kind, ciphertext, state, "
                    "next_attempt_at_ms, created_at_ms) VALUES (?1, ?2, ?3, ?4, 'pending', ?5, ?5) "
                    "ON CONFLICT(client_event_id) DO NOTHING",
                    client_event_id, conversation_id, event_kind, Bytes(ciphertext.begin(), ciphertext.end()), created));
    QS_TRY(store_decrypted_message(conn, client_event_id, content_kind, plaintext));
    QS_TRY(replace_crypto_snapshot(conn, expected_snapshot, encrypted_snapshot));
    return tx.commit();
}

// An unknown id gives an empty optional, not an error.
Result<std::optional<OutboxItemStatus>> outbox_item_status(const ClientStore& store, const Uuid& client_event_id) {
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto st, conn.prepare(
                           "SELECT state, attempt_count, server_sequence, last_error FROM outbox WHERE client_event_id = ?1"));
    st.bind(1, client_event_id);
    QS_ASSIGN(bool row, st.step());
    if (!row) return std::optional<OutboxItemStatus>{};
    OutboxItemStatus status;
    QS_ASSIGN(auto state, st.text(0));
    // A state outside these three is reported as an error and not mapped to a default.
    if (state == "pending") status.state = QueueState::pending;
    else if (state == "in_flight") status.state = QueueState::in_flight;
    else if (state == "sent") status.state = QueueState::sent;
    else return fail("invalid column type at index 0 (state): unknown queue state " + state);
    QS_ASSIGN(status.attempt_count, st.u32(1));
    QS_ASSIGN(status.server_sequence, st.opt_integer(2));
    QS_ASSIGN(status.last_error, st.opt_text(3));
    return std::optional<OutboxItemStatus>(std::move(status));
}

// Stores the server's event and closes the outbox row in one transaction. The row is matched by id
// alone, whatever its state or lease.
Status mark_outbox_sent(const ClientStore& store, const Uuid& client_event_id, const CachedEvent& event) {
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin(conn));
    QS_TRY(ingest_event(conn, event));
    QS_TRY(sql::run(conn,
                    "UPDATE outbox SET state = 'sent', lease_until_ms = NULL, server_sequence = ?2, last_error = NULL "
                    "WHERE client_event_id = ?1",
                    client_event_id, static_cast<std::int64_t>(event.server_sequence)));
    // Must directly follow the UPDATE, because changes() reports on the latest write. Returning
    // here skips the commit, so the event ingested above is dropped too.
    if (conn.changes() == 0) return fail("outbox item does not exist");
    return tx.commit();
}

}  // namespace quoralin::client_core::store

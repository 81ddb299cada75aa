/*
 * Queues messages that are stored before they have a ciphertext. A message is enqueued in the
 * clear, claimed under a lease, and then moved to the outbox by promote_pending_plaintext once the
 * caller has encrypted it. The client_event_id stays the same through the move, which ties the
 * queue rows and the decrypted message together. Release, failure and deferral use the same shared
 * queue rules as the outbox.
 */
#include "connect.hpp"
#include "ingest.hpp"
#include "queue_rules.hpp"
#include "snapshot.hpp"
#include "quoralin/store/text.hpp"

namespace quoralin::client_core::store {

// Takes no crypto snapshot, since nothing is encrypted yet; the snapshot is replaced on promotion.
// The queue row and the decrypted message are committed together.
Status enqueue_pending_plaintext(const ClientStore& store, const Uuid& client_event_id, const Uuid& conversation_id,
                                 std::string_view content_kind, std::span<const std::uint8_t> plaintext,
                                 std::int64_t now_ms) {
    if (!text::within_limit_not_blank(content_kind, 64)) return fail("content kind must contain 1..=64 bytes");
    if (!payload_size_ok(plaintext)) return fail("plaintext must contain 1..=262144 bytes");
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin(conn));
    QS_ASSIGN(auto created, next_local_created_at(conn, conversation_id, now_ms));
    // The row is due from its creation time, as ?5 fills both time columns. Enqueuing the same id
    // again leaves the first row untouched.
    QS_TRY(sql::run(conn,
                    "INSERT INTO pending_plaintext_messages (client_event_id, conversation_id, content_kind, "
                    "plaintext, state, next_attempt_at_ms, created_at_ms) VALUES (?1, ?2, ?3, ?4, 'pending', ?5, ?5) "
                    "ON CONFLICT(client_event_id) DO NOTHING",
                    client_event_id, conversation_id, content_kind, Bytes(plaintext.begin(), plaintext.end()), created));
    QS_TRY(store_decrypted_message(conn, client_event_id, content_kind, plaintext));
    return tx.commit();
}

// Works like claim_outbox_batch, but also reads created_at_ms, which promotion needs to carry the
// message's original time into the outbox.
Result<std::vector<PendingPlaintextClaim>> claim_pending_plaintexts(const ClientStore& store, std::int64_t now_ms,
                                                                    std::size_t limit) {
    std::vector<PendingPlaintextClaim> claims;
    QS_TRY(claim_items(store, QueueTable::pending_plaintext, now_ms, limit,
                       "client_event_id, conversation_id, content_kind, plaintext, attempt_count, created_at_ms",
                       [&](const sql::Statement& st, std::int64_t lease) -> Status {
                           PendingPlaintextClaim c;
                           QS_ASSIGN(c.client_event_id, st.uuid(0));
                           QS_ASSIGN(c.conversation_id, st.uuid(1));
                           QS_ASSIGN(c.content_kind, st.text(2));
                           QS_ASSIGN(c.plaintext, st.blob(3));
                           QS_ASSIGN(c.attempt_count, st.u32(4));
                           QS_ASSIGN(c.created_at_ms, st.integer(5));
                           c.lease_until_ms = lease;
                           claims.push_back(std::move(c));
                           return {};
                       }));
    return claims;
}

Result<std::size_t> release_pending_plaintext_claims(const ClientStore& store, std::span<const QueueLease> leases) {
    return release_claims(store, QueueTable::pending_plaintext, leases);
}

Result<bool> record_pending_plaintext_failure(const ClientStore& store, const QueueLease& lease, std::int64_t now_ms,
                                              std::string_view error_text) {
    return record_queue_failure(store, QueueTable::pending_plaintext, lease, now_ms, error_text);
}

Result<bool> defer_pending_plaintext(const ClientStore& store, const QueueLease& lease, std::int64_t now_ms,
                                     std::string_view error_text) {
    return defer_item(store, QueueTable::pending_plaintext, lease, now_ms, error_text);
}

// Moves a claimed message to the outbox in one transaction. Returns false, with nothing written,
// when the claim no longer holds; an error means that a check or a database step failed. The claim
// must come from claim_pending_plaintexts unchanged, because its lease, content and creation time
// are all used here.
Result<bool> promote_pending_plaintext(const ClientStore& store, const PendingPlaintextClaim& claim,
                                       std::span<const std::uint8_t> ciphertext,
                                       const SnapshotExpectation& expected_snapshot,
                                       std::span<const std::uint8_t> encrypted_snapshot) {
    if (!payload_size_ok(ciphertext)) return fail("ciphertext must contain 1..=262144 bytes");
    if (encrypted_snapshot.empty()) return fail("encrypted crypto snapshot cannot be empty");
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin(conn));
    {
        // The lease must match exactly, not merely be unexpired. If this claim has lease 5000 and
        // the row was since claimed again with lease 9000, no row is found, and the ciphertext
        // made under the old claim is not used.
        QS_ASSIGN(auto st, conn.prepare("SELECT 1 FROM pending_plaintext_messages WHERE client_event_id = ?1 "
                                        "AND state = 'in_flight' AND lease_until_ms = ?2"));
        st.bind(1, claim.client_event_id).bind(2, claim.lease_until_ms);
        QS_ASSIGN(bool held, st.step());
        if (!held) return false;  // returned to the queue or already promoted: this attempt is void
    }
    // Reuses the time of the original enqueue. A message created at 1000 and promoted at 4000
    // enters the outbox with both times at 1000, so the wait for encryption neither changes its
    // creation time nor delays its first attempt.
    QS_TRY(sql::run(conn,
                    "INSERT INTO outbox (client_event_id, conversation_id, event_kind, ciphertext, state, "
                    "next_attempt_at_ms, created_at_ms) VALUES (?1, ?2, 'm.olm.v2.outbox', ?3, 'pending', ?4, ?4) "
                    "ON CONFLICT(client_event_id) DO NOTHING",
                    claim.client_event_id, claim.conversation_id, Bytes(ciphertext.begin(), ciphertext.end()),
                    claim.created_at_ms));
    QS_TRY(store_decrypted_message(conn, claim.client_event_id, claim.content_kind, claim.plaintext));
    QS_TRY(replace_crypto_snapshot(conn, expected_snapshot, encrypted_snapshot));
    // Shares the transaction with the outbox insert. Deleting separately could leave the message
    // in both queues, or in neither, if the process stopped in between.
    QS_TRY(sql::run(conn, "DELETE FROM pending_plaintext_messages WHERE client_event_id = ?1", claim.client_event_id));
    QS_TRY(tx.commit());
    return true;
}

}  // namespace quoralin::client_core::store

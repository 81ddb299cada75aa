#pragma once
// The three durable work queues: outbox (encrypted events to send), pending plaintexts (to encrypt)
// and pending uploads (staged files). Items are claimed under a 30 s lease, settled by their
// worker, retried with a doubling delay, and given up after 10 failed attempts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quoralin/store/account.hpp"
#include "quoralin/store/client_store.hpp"
#include "quoralin/store/ingest.hpp"
#include "quoralin/store/types.hpp"

namespace quoralin::client_core::store {

enum class QueueState { pending, in_flight, sent };

inline constexpr std::uint32_t kAttemptLimit = 10;
inline constexpr std::int64_t kLeaseMs = 30000;
inline constexpr std::int64_t kDeferralMs = 5000;

// Which claim a settlement belongs to. A settlement applies only while the row is still in flight
// under this lease, so a worker whose lease ran out cannot undo a later worker's result.
struct QueueLease {
    Uuid client_event_id;
    std::int64_t lease_until_ms = 0;
};

struct OutboxClaim {
    Uuid client_event_id;
    Uuid conversation_id;
    std::string event_kind;
    Bytes ciphertext;
    std::uint32_t attempt_count = 0;
    std::int64_t lease_until_ms = 0;
    QueueLease lease() const { return {client_event_id, lease_until_ms}; }
};

struct OutboxItemStatus {
    QueueState state = QueueState::pending;
    std::uint32_t attempt_count = 0;
    std::optional<std::int64_t> server_sequence;
    std::optional<std::string> last_error;
};

struct PendingPlaintextClaim {
    Uuid client_event_id;
    Uuid conversation_id;
    std::string content_kind;
    Bytes plaintext;
    std::uint32_t attempt_count = 0;
    std::int64_t created_at_ms = 0;
    std::int64_t lease_until_ms = 0;
    QueueLease lease() const { return {client_event_id, lease_until_ms}; }
};

struct PendingUploadClaim {
    Uuid client_event_id;
    Uuid conversation_id;
    std::string content_kind;
    std::string staged_path;
    std::string file_name;
    std::string mime;
    std::optional<std::uint32_t> duration_ms;
    Bytes preview_body;
    std::uint32_t attempt_count = 0;
    std::int64_t created_at_ms = 0;
    std::int64_t lease_until_ms = 0;
    QueueLease lease() const { return {client_event_id, lease_until_ms}; }
};

// ---- rules shared by the three queues ----

// CR and LF become spaces; at most 160 code points are kept.
std::string sanitize_error_text(std::string_view text);
// min(500 ms << min(attempts - 1, 7), 60 s).
std::int64_t retry_delay_ms(std::uint32_t attempts);
// Deferral for lack of network: due again after 5 s, attempts unchanged. table is "outbox",
// "pending_plaintext_messages" or "pending_upload_messages". Returns whether the lease still held.
Result<bool> defer_queue_item(const ClientStore& store, std::string_view table, const QueueLease& lease,
                              std::int64_t now_ms, std::string_view error_text);
// Resets an item that used up its attempts, in whichever queue holds it.
Result<bool> retry_failed_item(const ClientStore& store, const Uuid& client_event_id, std::int64_t now_ms);
// Items still to be sent, in all three queues.
Result<std::size_t> pending_send_count(const ClientStore& store);
// Every claimed item of the three queues goes back to pending at once, attempts kept. Only for
// a process that holds the data folder's lock: then no claimer of an earlier process is alive,
// and its claims need not wait out their leases.
Result<std::size_t> return_abandoned_claims(const ClientStore& store);

// ---- outbox ----

// Claims keep each conversation's typed order across the pending plaintexts and the outbox: an
// item is not claimed while an older item of its conversation still waits to be sent and cannot
// be claimed with it (leased elsewhere, not yet due, or not yet encrypted). Items whose attempts
// are spent, sent rows and uploads still in progress hold nothing back. A conversation's items
// come out as a run in typed order; the claimer settles them in that order and gives back the
// rest of the run (release) once one of them does not go out.
Result<std::vector<OutboxClaim>> claim_outbox_batch(const ClientStore& store, std::int64_t now_ms, std::size_t limit);
// Gives claimed rows back untouched while their lease holds: pending and due as before.
Result<std::size_t> release_outbox_claims(const ClientStore& store, std::span<const QueueLease> leases);
// Returns whether the lease still held (false: nothing changed). An unknown id is an error.
Result<bool> record_outbox_failure(const ClientStore& store, const QueueLease& lease, std::int64_t now_ms,
                                   std::string_view error_text);
// A failure no retry can mend (a row that can never be sent): the attempts are spent at once, so
// the row shows as failed and holds its conversation back no longer. The manual retry re-arms it.
Result<bool> retire_outbox_item(const ClientStore& store, const QueueLease& lease, std::int64_t now_ms,
                                std::string_view error_text);
Result<bool> defer_outbox_item(const ClientStore& store, const QueueLease& lease, std::int64_t now_ms,
                               std::string_view error_text);
Status enqueue_outbox_event(const ClientStore& store, const Uuid& client_event_id, const Uuid& conversation_id,
                            std::string_view event_kind, std::span<const std::uint8_t> ciphertext,
                            std::string_view content_kind, std::span<const std::uint8_t> plaintext,
                            const SnapshotExpectation& expected_snapshot,
                            std::span<const std::uint8_t> encrypted_snapshot, std::int64_t now_ms);
Result<std::optional<OutboxItemStatus>> outbox_item_status(const ClientStore& store, const Uuid& client_event_id);
// Caches the acknowledged event and marks the row sent, in one transaction.
Status mark_outbox_sent(const ClientStore& store, const Uuid& client_event_id, const CachedEvent& event);

// ---- pending plaintexts ----

Status enqueue_pending_plaintext(const ClientStore& store, const Uuid& client_event_id, const Uuid& conversation_id,
                                 std::string_view content_kind, std::span<const std::uint8_t> plaintext,
                                 std::int64_t now_ms);
// Typed order among the plaintexts of a conversation, as for the outbox (the outbox itself does not
// hold encryption back).
Result<std::vector<PendingPlaintextClaim>> claim_pending_plaintexts(const ClientStore& store, std::int64_t now_ms,
                                                                    std::size_t limit);
Result<std::size_t> release_pending_plaintext_claims(const ClientStore& store, std::span<const QueueLease> leases);
Result<bool> record_pending_plaintext_failure(const ClientStore& store, const QueueLease& lease, std::int64_t now_ms,
                                              std::string_view error_text);
Result<bool> defer_pending_plaintext(const ClientStore& store, const QueueLease& lease, std::int64_t now_ms,
                                     std::string_view error_text);
// Moves an encrypted item into the outbox with the new snapshot and deletes the plaintext row.
// Returns false (nothing written) when the claim's lease no longer holds.
Result<bool> promote_pending_plaintext(const ClientStore& store, const PendingPlaintextClaim& claim,
                                       std::span<const std::uint8_t> ciphertext,
                                       const SnapshotExpectation& expected_snapshot,
                                       std::span<const std::uint8_t> encrypted_snapshot);

// ---- pending uploads ----

Status enqueue_pending_upload(const ClientStore& store, const Uuid& client_event_id, const Uuid& conversation_id,
                              std::string_view content_kind, const std::filesystem::path& staged_path,
                              std::string_view file_name, std::string_view mime,
                              std::optional<std::uint32_t> duration_ms, std::span<const std::uint8_t> preview_body,
                              std::int64_t now_ms);
Result<std::vector<PendingUploadClaim>> claim_pending_uploads(const ClientStore& store, std::int64_t now_ms,
                                                              std::size_t limit);
Result<bool> record_pending_upload_failure(const ClientStore& store, const QueueLease& lease, std::int64_t now_ms,
                                           std::string_view error_text);
Result<bool> defer_pending_upload(const ClientStore& store, const QueueLease& lease, std::int64_t now_ms,
                                  std::string_view error_text);
// Deletes a finished item and hands back its staged path (absent when there was no row).
Result<std::optional<std::string>> remove_pending_upload(const ClientStore& store, const Uuid& client_event_id);
Result<std::optional<std::string>> pending_upload_staged_path(const ClientStore& store, const Uuid& client_event_id);
// What the person's deletion of a queued upload did. A row that never left the device goes with
// its chunks and its decrypted copy (the caller deletes the staged file); one being uploaded now,
// or already handed to the send queues, stays, and so does anything that is no pending upload.
enum class UploadDiscard { discarded, in_flight, not_queued };
struct DiscardedUpload {
    UploadDiscard outcome = UploadDiscard::not_queued;
    std::optional<std::string> staged_path;
};
Result<DiscardedUpload> discard_pending_upload(const ClientStore& store, const Uuid& client_event_id);

// A chunk of a pending upload as far as it got: its chunk record (JSON, with the key and nonce the
// chunk is encrypted with, and its blob id once the server stored it). Kept until the upload's row
// is removed, so a restarted upload sends only what the server never acknowledged.
struct PendingUploadChunk {
    std::uint32_t index = 0;
    Bytes record;
};
// Keeps the first record given for a chunk and hands back the one kept; nothing is kept, and
// nothing handed back, once the upload's row is gone.
Result<std::optional<Bytes>> keep_pending_upload_chunk(const ClientStore& store, const Uuid& client_event_id,
                                                       std::uint32_t index, std::span<const std::uint8_t> record);
// Replaces a chunk's record: its blob id is known now, or the chunk was encrypted anew.
Status update_pending_upload_chunk(const ClientStore& store, const Uuid& client_event_id, std::uint32_t index,
                                   std::span<const std::uint8_t> record);
// In chunk order.
Result<std::vector<PendingUploadChunk>> pending_upload_chunks(const ClientStore& store, const Uuid& client_event_id);

}  // namespace quoralin::client_core::store

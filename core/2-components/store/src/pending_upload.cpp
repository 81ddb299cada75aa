/*
 * Queues voice notes and attachments whose file is staged on disk, along with the chunk records
 * made while uploading them. An upload is enqueued with a preview body, claimed under a lease, and
 * gathers chunk records that a later attempt can read back. It ends either in
 * remove_pending_upload, which keeps the decrypted message, or in discard_pending_upload, which
 * deletes that too. The staged file is only inspected, never deleted, here: both endings can
 * return its path to the caller.
 */
#include "pending_upload.hpp"

#include <system_error>

#include "connect.hpp"
#include "ingest.hpp"
#include "queue_rules.hpp"
#include "quoralin/store/text.hpp"

namespace quoralin::client_core::store {
namespace fs = std::filesystem;

// Validates the arguments and the staged file first, then commits the queue row and the preview as
// the decrypted message in one transaction. The row stores the path, not the file's content, so
// the file must stay in place while the upload is pending.
Status enqueue_pending_upload(const ClientStore& store, const Uuid& client_event_id, const Uuid& conversation_id,
                              std::string_view content_kind, const fs::path& staged_path, std::string_view file_name,
                              std::string_view mime, std::optional<std::uint32_t> duration_ms,
                              std::span<const std::uint8_t> preview_body, std::int64_t now_ms) {
    if (content_kind != "voice" && content_kind != "attachment")
        return fail("pending upload must be a voice note or attachment");
    std::error_code ec;
    auto status = fs::status(staged_path, ec);
    if (ec) return fail(Error(ec.message()).context("inspect staged upload"));
    // The order matters: file_size runs only for a regular file, and ec is read after it. On error
    // file_size returns the largest value, not 0, so the last test is what catches a failed size
    // query.
    if (!fs::is_regular_file(status) || fs::file_size(staged_path, ec) == 0 || ec)
        return fail("staged upload must be a non-empty file");
    if (!text::within_limit_not_blank(file_name, 255)) return fail("file name must contain 1..=255 bytes");
    if (!text::within_limit_not_blank(mime, 127)) return fail("mime type must contain 1..=127 bytes");
    // Only voice notes need a duration: 999 ms is refused and 1000 ms passes. An attachment may
    // leave it out.
    if (content_kind == "voice" && (!duration_ms || *duration_ms < 1000))
        return fail("voice note duration must be at least one second");
    if (!payload_size_ok(preview_body)) return fail("upload preview must contain 1..=262144 bytes");
    // The path is stored in a text column, so its native bytes must be valid UTF-8 to be read back
    // as the same path.
    const std::string path_text = staged_path.native();
    if (!text::is_valid_utf8(path_text))
        return fail(Error("path is not valid UTF-8").context("staged upload path must be valid Unicode"));

    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin(conn));
    QS_ASSIGN(auto created, next_local_created_at(conn, conversation_id, now_ms));
    {
        QS_ASSIGN(auto st, conn.prepare(
                               "INSERT INTO pending_upload_messages (client_event_id, conversation_id, "
                               "content_kind, staged_path, file_name, mime, duration_ms, preview_body, state, "
                               "next_attempt_at_ms, created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending', ?9, ?9) "
                               "ON CONFLICT(client_event_id) DO NOTHING"));
        st.bind(1, client_event_id).bind(2, conversation_id).bind(3, content_kind).bind(4, path_text);
        st.bind(5, file_name).bind(6, mime);
        // Widened to the signed 64-bit integer that SQLite stores; a missing duration becomes
        // NULL.
        st.bind(7, duration_ms ? std::optional<std::int64_t>(*duration_ms) : std::nullopt);
        st.bind(8, Bytes(preview_body.begin(), preview_body.end())).bind(9, created);
        QS_TRY(st.run());
    }
    // The preview stands as the message's content under the same id while the upload is pending.
    QS_TRY(store_decrypted_message(conn, client_event_id, content_kind, preview_body));
    return tx.commit();
}

// Builds one claim per row that claim_items hands over. The column indexes must stay in step with
// the select list.
Result<std::vector<PendingUploadClaim>> claim_pending_uploads(const ClientStore& store, std::int64_t now_ms,
                                                              std::size_t limit) {
    std::vector<PendingUploadClaim> claims;
    QS_TRY(claim_items(store, QueueTable::pending_upload, now_ms, limit,
                       "client_event_id, conversation_id, content_kind, staged_path, file_name, mime, duration_ms, "
                       "preview_body, attempt_count, created_at_ms",
                       [&](const sql::Statement& st, std::int64_t lease) -> Status {
                           PendingUploadClaim c;
                           QS_ASSIGN(c.client_event_id, st.uuid(0));
                           QS_ASSIGN(c.conversation_id, st.uuid(1));
                           QS_ASSIGN(c.content_kind, st.text(2));
                           QS_ASSIGN(c.staged_path, st.text(3));
                           QS_ASSIGN(c.file_name, st.text(4));
                           QS_ASSIGN(c.mime, st.text(5));
                           QS_ASSIGN(auto duration, st.opt_integer(6));
                           if (duration) {
                               // SQLite integers are 64-bit, so the range is checked before
                               // narrowing: 4294967295 still fits, while 4294967296 or -1 is an
                               // error and not a wrapped value.
                               if (*duration < 0 || *duration > 0xffffffffLL)
                                   return fail("duration_ms " + std::to_string(*duration) + " is out of range");
                               c.duration_ms = static_cast<std::uint32_t>(*duration);
                           }
                           QS_ASSIGN(c.preview_body, st.blob(7));
                           QS_ASSIGN(c.attempt_count, st.u32(8));
                           QS_ASSIGN(c.created_at_ms, st.integer(9));
                           c.lease_until_ms = lease;
                           claims.push_back(std::move(c));
                           return {};
                       }));
    return claims;
}

Result<bool> record_pending_upload_failure(const ClientStore& store, const QueueLease& lease, std::int64_t now_ms,
                                           std::string_view error_text) {
    return record_queue_failure(store, QueueTable::pending_upload, lease, now_ms, error_text);
}

Result<bool> defer_pending_upload(const ClientStore& store, const QueueLease& lease, std::int64_t now_ms,
                                  std::string_view error_text) {
    return defer_item(store, QueueTable::pending_upload, lease, now_ms, error_text);
}

namespace {
// Takes an open connection so that remove_pending_upload can call it inside its own transaction.
// An unknown id gives an empty optional.
Result<std::optional<std::string>> staged_path_of(sql::Connection& conn, const Uuid& client_event_id) {
    QS_ASSIGN(auto st, conn.prepare("SELECT staged_path FROM pending_upload_messages WHERE client_event_id = ?1"));
    st.bind(1, client_event_id);
    QS_ASSIGN(bool row, st.step());
    if (!row) return std::optional<std::string>{};
    QS_ASSIGN(auto path, st.text(0));
    return std::optional<std::string>(std::move(path));
}
}  // namespace

// Deletes the upload and its chunks but leaves the decrypted message, so it suits an upload whose
// event has moved on to the send queues. Removing an unknown id succeeds and returns no path.
Result<std::optional<std::string>> remove_pending_upload(const ClientStore& store, const Uuid& client_event_id) {
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin(conn));
    // Read before the DELETE, since the row is the only place here that holds the path.
    QS_ASSIGN(auto path, staged_path_of(conn, client_event_id));
    QS_TRY(sql::run(conn, "DELETE FROM pending_upload_messages WHERE client_event_id = ?1", client_event_id));
    QS_TRY(sql::run(conn, "DELETE FROM pending_upload_chunks WHERE client_event_id = ?1", client_event_id));
    QS_TRY(tx.commit());
    return path;
}

// Withdraws an upload together with its message, unless the upload is being worked on or its event
// has already been handed to a send queue. The checks and the deletes share one immediate
// transaction, so no other connection can claim the row or queue the event between them.
Result<DiscardedUpload> discard_pending_upload(const ClientStore& store, const Uuid& client_event_id) {
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin(conn));
    // The third column is true when the outbox or the plaintext queue already holds a row with
    // this id.
    QS_ASSIGN(auto st, conn.prepare(
                           "SELECT u.staged_path, u.state, "
                           "EXISTS (SELECT 1 FROM outbox o WHERE o.client_event_id = u.client_event_id) "
                           "OR EXISTS (SELECT 1 FROM pending_plaintext_messages p WHERE p.client_event_id = u.client_event_id) "
                           "FROM pending_upload_messages u WHERE u.client_event_id = ?1"));
    st.bind(1, client_event_id);
    QS_ASSIGN(bool row, st.step());
    // A missing row and a handed-off one give the same default result, and neither changes
    // anything.
    if (!row) return DiscardedUpload{};
    QS_ASSIGN(auto path, st.text(0));
    QS_ASSIGN(auto state, st.text(1));
    QS_ASSIGN(bool handed_off, st.flag(2));
    // Its event is in the send queues: the pipeline only has to remove the row.
    if (handed_off) return DiscardedUpload{};
    // Tested after the hand-off, so a row that is both in flight and handed off gives the default
    // result. No path is returned, because the holder of the claim may still be reading the file.
    if (state == "in_flight") return DiscardedUpload{UploadDiscard::in_flight, std::nullopt};
    QS_TRY(sql::run(conn, "DELETE FROM pending_upload_messages WHERE client_event_id = ?1", client_event_id));
    QS_TRY(sql::run(conn, "DELETE FROM pending_upload_chunks WHERE client_event_id = ?1", client_event_id));
    // This is what sets a discard apart from remove_pending_upload: the message itself goes too.
    QS_TRY(sql::run(conn, "DELETE FROM decrypted_messages WHERE client_event_id = ?1", client_event_id));
    QS_TRY(tx.commit());
    return DiscardedUpload{UploadDiscard::discarded, std::move(path)};
}

// Keeps the first record stored for a chunk and returns the one that is kept, which may not be the
// one passed in. If chunk 3 was stored as A, a later call with B returns A, so the caller must go
// on with the returned record.
Result<std::optional<Bytes>> keep_pending_upload_chunk(const ClientStore& store, const Uuid& client_event_id,
                                                       std::uint32_t index, std::span<const std::uint8_t> record) {
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin(conn));
    // The EXISTS test stops a late worker from leaving chunks behind for an upload that was
    // already removed. In that case nothing is inserted, and the result is empty if no chunk was
    // kept.
    QS_TRY(sql::run(conn,
                    "INSERT INTO pending_upload_chunks (client_event_id, chunk_index, chunk_record) "
                    "SELECT ?1, ?2, ?3 WHERE EXISTS "
                    "(SELECT 1 FROM pending_upload_messages WHERE client_event_id = ?1) "
                    "ON CONFLICT(client_event_id, chunk_index) DO NOTHING",
                    client_event_id, static_cast<std::int64_t>(index), Bytes(record.begin(), record.end())));
    QS_ASSIGN(auto st, conn.prepare("SELECT chunk_record FROM pending_upload_chunks "
                                    "WHERE client_event_id = ?1 AND chunk_index = ?2"));
    st.bind(1, client_event_id).bind(2, static_cast<std::int64_t>(index));
    QS_ASSIGN(bool row, st.step());
    std::optional<Bytes> kept;
    if (row) {
        QS_ASSIGN(kept, st.blob(0));
    }
    QS_TRY(tx.commit());
    return kept;
}

// Overwrites a record that keep_pending_upload_chunk stored earlier. It never inserts: for an
// absent chunk the UPDATE matches no row, which SQLite does not treat as an error.
Status update_pending_upload_chunk(const ClientStore& store, const Uuid& client_event_id, std::uint32_t index,
                                   std::span<const std::uint8_t> record) {
    QS_ASSIGN(auto conn, connect(store));
    return sql::run(conn,
                    "UPDATE pending_upload_chunks SET chunk_record = ?3 WHERE client_event_id = ?1 AND chunk_index = ?2",
                    client_event_id, static_cast<std::int64_t>(index), Bytes(record.begin(), record.end()));
}

// Returns the chunks in index order. Gaps are possible, so read each chunk's index and not its
// position in the vector; an unknown id gives an empty vector.
Result<std::vector<PendingUploadChunk>> pending_upload_chunks(const ClientStore& store, const Uuid& client_event_id) {
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto st, conn.prepare("SELECT chunk_index, chunk_record FROM pending_upload_chunks "
                                    "WHERE client_event_id = ?1 ORDER BY chunk_index"));
    st.bind(1, client_event_id);
    std::vector<PendingUploadChunk> out;
    for (;;) {
        QS_ASSIGN(bool row, st.step());
        if (!row) break;
        PendingUploadChunk c;
        QS_ASSIGN(c.index, st.u32(0));
        QS_ASSIGN(c.record, st.blob(1));
        out.push_back(std::move(c));
    }
    return out;
}

Result<std::optional<std::string>> pending_upload_staged_path(const ClientStore& store, const Uuid& client_event_id) {
    QS_ASSIGN(auto conn, connect(store));
    return staged_path_of(conn, client_event_id);
}

// Returns the statement unbound: the caller binds the conversation id as parameter 1 and must keep
// the connection open while stepping. Rows in every state are listed, oldest first, and the id
// settles equal times so that the order is stable.
Result<sql::Statement> pending_upload_listing(sql::Connection& conn) {
    return conn.prepare(
        "SELECT client_event_id, content_kind, preview_body, created_at_ms, attempt_count, last_error, staged_path "
        "FROM pending_upload_messages WHERE conversation_id = ?1 ORDER BY created_at_ms, client_event_id");
}

}  // namespace quoralin::client_core::store

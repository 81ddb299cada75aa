/*
 * Writes synced events and decrypted plaintexts to the local SQLite store and keeps each
 * conversation's summary row in step with them. A sync page runs through ingest_event inside one
 * transaction: the conversation is created if needed, the event cached, the summary updated for a
 * newly cached event, and the conversation row advanced. Events still without plaintext can then
 * be listed and grouped by conversation. save_decryption_batch stores their plaintexts together
 * with the new crypto snapshot and corrects the unread count and latest body that ingest had set
 * from ciphertext.
 */
#include "ingest.hpp"

#include <limits>

#include "connect.hpp"
#include "on_connection.hpp"
#include "snapshot.hpp"

namespace quoralin::client_core::store {
namespace {

// SQLite integers are signed 64-bit, so 9223372036854775807 is the largest sequence that fits; one
// more would turn negative in the cast.
constexpr std::uint64_t kMaxStorableSequence = std::numeric_limits<std::int64_t>::max();

struct ExistingCopy {
    std::string content_kind;
    Bytes plaintext;
};

// An empty optional means that no plaintext is stored for the event; a failed query is an error
// instead.
Result<std::optional<ExistingCopy>> decrypted_copy(sql::Connection& conn, const Uuid& client_event_id) {
    QS_ASSIGN(auto st, conn.prepare("SELECT content_kind, plaintext FROM decrypted_messages WHERE client_event_id = ?1"));
    st.bind(1, client_event_id);
    QS_ASSIGN(bool row, st.step());
    if (!row) return std::optional<ExistingCopy>{};
    ExistingCopy copy;
    QS_ASSIGN(copy.content_kind, st.text(0));
    QS_ASSIGN(copy.plaintext, st.blob(1));
    return std::optional<ExistingCopy>(std::move(copy));
}

// Sent by another device and after the conversation's read pointer.
Result<bool> is_foreign_and_unread(sql::Connection& conn, const CachedEvent& event, std::int64_t sequence) {
    // A conversation without a read pointer counts as read up to 0. With the pointer at 10, a
    // foreign event at 11 is unread and one at 10 is not.
    QS_ASSIGN(auto st, conn.prepare(std::string("SELECT ?1 != ") + kLocalDeviceSql +
                                    " AND ?2 > COALESCE((SELECT last_read_sequence FROM conversation_read_state "
                                    "WHERE conversation_id = ?3), 0)"));
    st.bind(1, event.sender_device_id).bind(2, sequence).bind(3, event.conversation_id);
    // A SELECT without FROM yields exactly one row, so the row flag carries no information.
    QS_ASSIGN(bool row, st.step());
    (void)row;
    return st.flag(0);
}

Status upsert_summary(sql::Connection& conn, const CachedEvent& event, std::int64_t sequence) {
    // An event whose plaintext is already known (our own, acknowledged after it was queued) is
    // summarised as decrypted: the decryption pass skips it, so nothing would correct it later.
    QS_ASSIGN(auto copy, decrypted_copy(conn, event.client_event_id));
    QS_ASSIGN(bool unread, is_foreign_and_unread(conn, event, sequence));
    // With the plaintext known, the real kind decides at once, so an edit or a hangup never raises
    // the count.
    if (copy && !counts_as_unread(copy->content_kind)) unread = false;
    // The first event inserts the row. Later ones add to both counters, but replace the latest_
    // columns only when their sequence is not lower. SQLite evaluates the right-hand sides against
    // the old row, so the CASE tests see the sequence from before this update. With 12 stored, a
    // late event 9 raises the counters and leaves the latest message alone.
    QS_ASSIGN(auto st, conn.prepare(R"sql(
INSERT INTO conversation_summary_projection (
    conversation_id, latest_sequence, latest_created_at_ms, latest_client_event_id, latest_event_kind,
    latest_body, latest_decrypted, latest_content_kind, unread_count, cached_event_count)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1)
ON CONFLICT(conversation_id) DO UPDATE SET
    cached_event_count = cached_event_count + 1,
    unread_count = unread_count + excluded.unread_count,
    latest_created_at_ms = CASE WHEN excluded.latest_sequence >= latest_sequence
                                THEN excluded.latest_created_at_ms ELSE latest_created_at_ms END,
    latest_client_event_id = CASE WHEN excluded.latest_sequence >= latest_sequence
                                  THEN excluded.latest_client_event_id ELSE latest_client_event_id END,
    latest_event_kind = CASE WHEN excluded.latest_sequence >= latest_sequence
                             THEN excluded.latest_event_kind ELSE latest_event_kind END,
    latest_body = CASE WHEN excluded.latest_sequence >= latest_sequence
                       THEN excluded.latest_body ELSE latest_body END,
    latest_decrypted = CASE WHEN excluded.latest_sequence >= latest_sequence
                            THEN excluded.latest_decrypted ELSE latest_decrypted END,
    latest_content_kind = CASE WHEN excluded.latest_sequence >= latest_sequence
                               THEN excluded.latest_content_kind ELSE latest_content_kind END,
    latest_sequence = MAX(latest_sequence, excluded.latest_sequence)
)sql"));
    st.bind(1, event.conversation_id).bind(2, sequence).bind(3, to_epoch_ms(event.created_at));
    st.bind(4, event.client_event_id).bind(5, event.event_kind);
    // Without a copy the ciphertext stands in for the body, with latest_decrypted 0 and the
    // provisional kind "text", until store_decrypted_message replaces them.
    st.bind(6, copy ? copy->plaintext : event.ciphertext);
    st.bind(7, std::int64_t{copy ? 1 : 0});
    st.bind(8, copy ? copy->content_kind : std::string("text"));
    st.bind(9, std::int64_t{unread ? 1 : 0});
    return st.run();
}

}  // namespace

// Lists the kinds that do not count; any other kind, an unknown one included, counts as unread.
bool counts_as_unread(std::string_view kind) {
    return kind != "edit" && kind != "delete" && kind != "call_answer" && kind != "call_reject" && kind != "call_hangup";
}

// Uses the first eight characters of the id's text, so an id starting 1b4e28ba gives "Чат
// 1b4e28ba".
std::string ingest_default_title(const Uuid& conversation_id) { return "Чат " + conversation_id.to_string().substr(0, 8); }

// Runs several dependent statements without a transaction of its own. The caller must hold one, or
// a failure midway could leave an event cached but missing from the summary, and a retry would not
// count it.
Status ingest_event(sql::Connection& conn, const CachedEvent& event) {
    if (event.server_sequence > kMaxStorableSequence) return fail(kOutOfRangeSequence);
    const auto sequence = static_cast<std::int64_t>(event.server_sequence);
    // An existing conversation keeps its title, kind and creation time; only an unknown one is
    // created, as direct and with the default title.
    QS_TRY(sql::run(conn,
                    "INSERT OR IGNORE INTO local_conversations (conversation_id, kind, title, created_at_ms, last_sequence) "
                    "VALUES (?1, 'direct', ?2, ?3, ?4)",
                    event.conversation_id, ingest_default_title(event.conversation_id), to_epoch_ms(event.created_at),
                    sequence));
    {
        QS_ASSIGN(auto st, conn.prepare(
                               "INSERT OR IGNORE INTO cached_events (server_sequence, conversation_id, sender_device_id, "
                               "client_event_id, event_kind, ciphertext, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
        st.bind(1, sequence).bind(2, event.conversation_id).bind(3, event.sender_device_id);
        st.bind(4, event.client_event_id).bind(5, event.event_kind).bind(6, event.ciphertext);
        st.bind(7, format_rfc3339(event.created_at));
        QS_TRY(st.run());
        // An event that is already cached is ignored by the insert and changes no row. Skipping
        // the summary then keeps a repeated delivery from being counted twice.
        if (st.changes() == 1) QS_TRY(upsert_summary(conn, event, sequence));
    }
    // MAX keeps a late event from moving the conversation back. The peer is set once, from the
    // first event another device sends in a direct conversation. While there is no local account
    // the comparison is NULL, so the peer stays unset.
    return sql::run(conn,
                    std::string("UPDATE local_conversations SET last_sequence = MAX(last_sequence, ?2), "
                                "peer_device_id = CASE WHEN peer_device_id IS NULL AND kind = 'direct' "
                                "AND ?3 != (SELECT device_id FROM local_account WHERE singleton = 1) "
                                "THEN ?3 ELSE peer_device_id END WHERE conversation_id = ?1"),
                    event.conversation_id, sequence, event.sender_device_id);
}

Status store_decrypted_message(sql::Connection& conn, const Uuid& client_event_id, std::string_view content_kind,
                               std::span<const std::uint8_t> plaintext) {
    std::optional<std::string> old_kind;
    {
        // The old kind has to be read before the replace below overwrites it.
        QS_ASSIGN(auto st, conn.prepare("SELECT content_kind FROM decrypted_messages WHERE client_event_id = ?1"));
        st.bind(1, client_event_id);
        QS_ASSIGN(bool row, st.step());
        if (row) {
            QS_ASSIGN(old_kind, st.text(0));
        }
    }
    const Bytes body(plaintext.begin(), plaintext.end());
    QS_TRY(sql::run(conn, "INSERT OR REPLACE INTO decrypted_messages (client_event_id, content_kind, plaintext) "
                          "VALUES (?1, ?2, ?3)",
                    client_event_id, content_kind, body));
    // The ingest counted an undecrypted event as text; correct by the difference of the kinds.
    std::int64_t correction = (old_kind && !counts_as_unread(*old_kind)) ? 0 : -1;
    // A first decryption as "edit" gives -1 and takes back the count made at ingest; as "text" it
    // gives -1 + 1 = 0. Replacing an "edit" copy with "text" gives 0 + 1 = 1.
    if (counts_as_unread(content_kind)) correction += 1;
    if (correction != 0) {
        // Applies only to an event from another device beyond the read pointer. For others the
        // subquery finds no row and nothing is updated, since they are not part of the unread
        // count. MAX stops the count at 0.
        QS_TRY(sql::run(conn,
                        std::string("UPDATE conversation_summary_projection SET unread_count = MAX(0, unread_count + ?2) "
                                    "WHERE conversation_id = (SELECT e.conversation_id FROM cached_events e "
                                    "WHERE e.client_event_id = ?1 AND e.sender_device_id != ") +
                            kLocalDeviceSql +
                            " AND e.server_sequence > COALESCE((SELECT r.last_read_sequence FROM conversation_read_state r "
                            "WHERE r.conversation_id = e.conversation_id), 0))",
                        client_event_id, correction));
    }
    // Matches only while this event is the latest of its conversation; for an older one it updates
    // no row, which is not an error.
    return sql::run(conn,
                    "UPDATE conversation_summary_projection SET latest_body = ?2, latest_decrypted = 1, "
                    "latest_content_kind = ?3 WHERE latest_client_event_id = ?1",
                    client_event_id, body, content_kind);
}

Result<SyncBatchOutcome> apply_sync_batch(const ClientStore& store, std::span<const CachedEvent> events,
                                          std::string_view next_cursor) {
    // Checked before a connection is opened. A cursor of 1024 bytes passes, while an empty one or
    // 1025 bytes fails.
    if (next_cursor.empty() || next_cursor.size() > 1024) return fail("v2 sync cursor has invalid length");
    QS_ASSIGN(auto conn, connect(store));
    return apply_sync_batch_on(conn, events, next_cursor);
}

Result<SyncBatchOutcome> apply_sync_batch_on(sql::Connection& conn, std::span<const CachedEvent> events,
                                             std::string_view next_cursor) {
    // Repeated because this function can be called directly with an open connection.
    if (next_cursor.empty() || next_cursor.size() > 1024) return fail("v2 sync cursor has invalid length");
    // The page is applied whole or not at all: an error in any event returns before the commit.
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin(conn));
    SyncBatchOutcome outcome;
    for (const auto& event : events) {
        if (event.server_sequence > kMaxStorableSequence) {
            // One unstorable event must not block the page (and with it every later page).
            store_log("skipped sync event " + event.client_event_id.to_string() + " of conversation " +
                      event.conversation_id.to_string() + ": server sequence " + std::to_string(event.server_sequence) +
                      " does not fit the store");
            // Tested here because ingest_event would fail on such an event and end the batch; the
            // count tells the caller how many were passed over.
            ++outcome.skipped_events;
            continue;
        }
        QS_TRY(ingest_event(conn, event));
    }
    QS_TRY(tx.commit());
    return outcome;
}

Result<std::vector<UndecryptedEvent>> undecrypted_events_of_kind(const ClientStore& store, std::string_view event_kind) {
    QS_ASSIGN(auto conn, connect(store));
    // Events that already have a plaintext, our own queued ones included, are left out. The rest
    // come in server order.
    QS_ASSIGN(auto st, conn.prepare(
                           "SELECT e.client_event_id, e.conversation_id, e.sender_device_id, e.event_kind, e.ciphertext "
                           "FROM cached_events e WHERE e.event_kind = ?1 AND NOT EXISTS "
                           "(SELECT 1 FROM decrypted_messages d WHERE d.client_event_id = e.client_event_id) "
                           "ORDER BY e.server_sequence"));
    st.bind(1, event_kind);
    std::vector<UndecryptedEvent> out;
    for (;;) {
        QS_ASSIGN(bool row, st.step());
        if (!row) return out;
        UndecryptedEvent e;
        QS_ASSIGN(e.client_event_id, st.uuid(0));
        QS_ASSIGN(e.conversation_id, st.uuid(1));
        QS_ASSIGN(e.sender_device_id, st.uuid(2));
        QS_ASSIGN(e.event_kind, st.text(3));
        QS_ASSIGN(e.ciphertext, st.blob(4));
        out.push_back(std::move(e));
    }
}

std::map<Uuid, std::vector<UndecryptedEvent>> group_records_by_id(std::vector<UndecryptedEvent> events) {
    std::map<Uuid, std::vector<UndecryptedEvent>> groups;
    for (auto& e : events) {
        // The id is copied out before the event is moved. Events keep their incoming order within
        // a group, and the groups are sorted by id.
        auto key = e.conversation_id;
        groups[key].push_back(std::move(e));
    }
    return groups;
}

Status save_decryption_batch(const ClientStore& store, std::span<const DecryptedMessage> messages,
                             const SnapshotExpectation& expected, std::span<const std::uint8_t> encrypted_snapshot) {
    bool empty_plaintext = false;
    for (const auto& m : messages) empty_plaintext = empty_plaintext || m.plaintext.empty();
    // One empty plaintext refuses the whole batch, before the database is opened.
    if (messages.empty() || encrypted_snapshot.empty() || empty_plaintext)
        return fail("decryption batch and crypto snapshot cannot be empty");
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin(conn));
    for (const auto& m : messages) QS_TRY(store_decrypted_message(conn, m.client_event_id, m.content_kind, m.plaintext));
    // Plaintexts and snapshot share one commit, so if the snapshot cannot be replaced the messages
    // are not stored either.
    QS_TRY(replace_crypto_snapshot(conn, expected, encrypted_snapshot));
    return tx.commit();
}

}  // namespace quoralin::client_core::store

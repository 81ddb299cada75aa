#include "schema.hpp"

#include "quoralin/store/read_state.hpp"

namespace quoralin::client_core::store {

namespace {
constexpr const char* kSchema = R"sql(
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS client_metadata (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS local_account (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    user_id TEXT NOT NULL,
    device_id TEXT NOT NULL,
    display_name TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS local_conversations (
    conversation_id TEXT PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('direct', 'group')),
    title TEXT NOT NULL,
    peer_device_id TEXT,
    created_at_ms INTEGER NOT NULL,
    last_sequence INTEGER NOT NULL DEFAULT 0,
    default_title TEXT CHECK (default_title IS NULL OR default_title IN ('direct', 'group'))
);
CREATE TABLE IF NOT EXISTS local_conversation_members (
    conversation_id TEXT NOT NULL,
    device_id TEXT NOT NULL,
    PRIMARY KEY (conversation_id, device_id),
    FOREIGN KEY (conversation_id) REFERENCES local_conversations(conversation_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS cached_events (
    server_sequence INTEGER PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    sender_device_id TEXT NOT NULL,
    client_event_id TEXT NOT NULL UNIQUE,
    event_kind TEXT NOT NULL,
    ciphertext BLOB NOT NULL,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS cached_events_conversation_sequence ON cached_events(conversation_id, server_sequence);
CREATE TABLE IF NOT EXISTS conversation_read_state (
    conversation_id TEXT PRIMARY KEY,
    last_read_sequence INTEGER NOT NULL DEFAULT 0 CHECK(last_read_sequence >= 0),
    updated_at_ms INTEGER NOT NULL,
    FOREIGN KEY(conversation_id) REFERENCES local_conversations(conversation_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS conversation_summary_projection (
    conversation_id TEXT PRIMARY KEY,
    latest_sequence INTEGER NOT NULL DEFAULT 0 CHECK(latest_sequence >= 0),
    latest_created_at_ms INTEGER NOT NULL DEFAULT 0,
    latest_client_event_id TEXT,
    latest_event_kind TEXT,
    latest_body BLOB,
    latest_decrypted INTEGER NOT NULL DEFAULT 0 CHECK(latest_decrypted IN (0, 1)),
    latest_content_kind TEXT NOT NULL DEFAULT 'text',
    unread_count INTEGER NOT NULL DEFAULT 0 CHECK(unread_count >= 0),
    cached_event_count INTEGER NOT NULL DEFAULT 0 CHECK(cached_event_count >= 0),
    FOREIGN KEY(conversation_id) REFERENCES local_conversations(conversation_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS conversation_summary_projection_order
    ON conversation_summary_projection(latest_sequence DESC, latest_created_at_ms DESC);
CREATE TABLE IF NOT EXISTS outbox (
    client_event_id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    event_kind TEXT NOT NULL,
    ciphertext BLOB NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('pending', 'in_flight', 'sent')),
    attempt_count INTEGER NOT NULL DEFAULT 0,
    next_attempt_at_ms INTEGER NOT NULL,
    lease_until_ms INTEGER,
    server_sequence INTEGER,
    last_error TEXT,
    created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS outbox_ready ON outbox(state, next_attempt_at_ms, created_at_ms);
CREATE INDEX IF NOT EXISTS outbox_conversation_created ON outbox(conversation_id, created_at_ms DESC);
CREATE TABLE IF NOT EXISTS pending_plaintext_messages (
    client_event_id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    content_kind TEXT NOT NULL,
    plaintext BLOB NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('pending', 'in_flight')),
    attempt_count INTEGER NOT NULL DEFAULT 0,
    next_attempt_at_ms INTEGER NOT NULL,
    lease_until_ms INTEGER,
    last_error TEXT,
    created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS pending_plaintext_ready ON pending_plaintext_messages(state, next_attempt_at_ms, created_at_ms);
CREATE INDEX IF NOT EXISTS pending_plaintext_conversation_created ON pending_plaintext_messages(conversation_id, created_at_ms);
CREATE TABLE IF NOT EXISTS pending_upload_messages (
    client_event_id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    content_kind TEXT NOT NULL CHECK(content_kind IN ('voice', 'attachment')),
    staged_path TEXT NOT NULL,
    file_name TEXT NOT NULL,
    mime TEXT NOT NULL,
    duration_ms INTEGER,
    preview_body BLOB NOT NULL,
    state TEXT NOT NULL CHECK(state IN ('pending', 'in_flight')),
    attempt_count INTEGER NOT NULL DEFAULT 0,
    next_attempt_at_ms INTEGER NOT NULL,
    lease_until_ms INTEGER,
    last_error TEXT,
    created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS pending_upload_ready ON pending_upload_messages(state, next_attempt_at_ms, created_at_ms);
CREATE INDEX IF NOT EXISTS pending_upload_conversation_created ON pending_upload_messages(conversation_id, created_at_ms);
CREATE TABLE IF NOT EXISTS pending_upload_chunks (
    client_event_id TEXT NOT NULL,
    chunk_index INTEGER NOT NULL CHECK(chunk_index >= 0),
    chunk_record BLOB NOT NULL,
    PRIMARY KEY (client_event_id, chunk_index)
);
CREATE TABLE IF NOT EXISTS notification_waiting (
    server_sequence INTEGER PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS crypto_state (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    encrypted_snapshot BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS decrypted_messages (
    client_event_id TEXT PRIMARY KEY,
    content_kind TEXT NOT NULL,
    plaintext BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS cached_device_keys (
    device_id TEXT PRIMARY KEY,
    key_bundle BLOB NOT NULL,
    cached_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS voice_transcripts (
    client_event_id TEXT PRIMARY KEY,
    transcript TEXT NOT NULL,
    updated_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS local_trust_checkpoint (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    account_id TEXT NOT NULL,
    sequence INTEGER NOT NULL CHECK (sequence > 0),
    head_hash BLOB NOT NULL CHECK (length(head_hash) = 32),
    revocation_epoch INTEGER NOT NULL CHECK (revocation_epoch >= 0),
    roster_snapshot_hash BLOB CHECK (roster_snapshot_hash IS NULL OR length(roster_snapshot_hash) = 32)
);
CREATE TABLE IF NOT EXISTS local_trust_transitions (
    sequence INTEGER PRIMARY KEY CHECK (sequence > 0),
    signed_bytes BLOB NOT NULL,
    signature BLOB NOT NULL CHECK (length(signature) = 64),
    transition_hash BLOB NOT NULL CHECK (length(transition_hash) = 32)
);
CREATE TABLE IF NOT EXISTS local_account_devices (
    device_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    platform TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('active', 'incomplete', 'security_blocked', 'revoked')),
    added_at_ms INTEGER NOT NULL,
    last_seen_at_ms INTEGER,
    is_current INTEGER NOT NULL CHECK (is_current IN (0, 1))
);
CREATE TABLE IF NOT EXISTS history_transfer_sessions (
    transfer_id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    source_device_id TEXT NOT NULL,
    target_device_id TEXT NOT NULL,
    snapshot_cutoff INTEGER NOT NULL CHECK(snapshot_cutoff >= 0),
    manifest_hash BLOB NOT NULL CHECK(length(manifest_hash) = 32),
    manifest_payload BLOB NOT NULL,
    expected_chunks INTEGER NOT NULL CHECK(expected_chunks >= 0),
    expected_records INTEGER NOT NULL CHECK(expected_records >= 0),
    expected_plaintext_bytes INTEGER NOT NULL CHECK(expected_plaintext_bytes >= 0),
    state TEXT NOT NULL CHECK(state IN ('staging', 'completed', 'cancelled')),
    imported_records INTEGER NOT NULL DEFAULT 0 CHECK(imported_records >= 0),
    created_at_ms INTEGER NOT NULL,
    updated_at_ms INTEGER NOT NULL,
    completed_at_ms INTEGER
);
CREATE TABLE IF NOT EXISTS history_transfer_chunks (
    transfer_id TEXT NOT NULL,
    chunk_index INTEGER NOT NULL CHECK(chunk_index >= 0),
    chunk_hash BLOB NOT NULL CHECK(length(chunk_hash) = 32),
    record_count INTEGER NOT NULL CHECK(record_count >= 0),
    PRIMARY KEY(transfer_id, chunk_index),
    FOREIGN KEY(transfer_id) REFERENCES history_transfer_sessions(transfer_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS history_transfer_staged_records (
    transfer_id TEXT NOT NULL,
    client_event_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    server_sequence INTEGER NOT NULL CHECK(server_sequence > 0),
    sender_device_id TEXT NOT NULL,
    event_kind TEXT NOT NULL,
    content_kind TEXT NOT NULL,
    plaintext BLOB NOT NULL,
    created_at_ms INTEGER NOT NULL,
    record_hash BLOB NOT NULL CHECK(length(record_hash) = 32),
    PRIMARY KEY(transfer_id, client_event_id),
    UNIQUE(transfer_id, server_sequence),
    FOREIGN KEY(transfer_id) REFERENCES history_transfer_sessions(transfer_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS unconnected_calls (
    call_id TEXT PRIMARY KEY,
    ended_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS history_transfer_provenance (
    client_event_id TEXT PRIMARY KEY,
    transfer_id TEXT NOT NULL,
    source_device_id TEXT NOT NULL,
    imported_at_ms INTEGER NOT NULL,
    FOREIGN KEY(transfer_id) REFERENCES history_transfer_sessions(transfer_id)
);
)sql";

Result<bool> marker_is_set(sql::Connection& conn, const char* key) {
    QS_ASSIGN(auto st, conn.prepare("SELECT value FROM client_metadata WHERE key = ?1"));
    st.bind(1, key);
    QS_ASSIGN(bool row, st.step());
    if (!row) return false;
    auto value = st.text(0);
    if (!value) return tl::unexpected(value.error());
    return *value == "1";
}

Result<bool> has_column(sql::Connection& conn, const char* table, std::string_view column) {
    QS_ASSIGN(auto st, conn.prepare(std::string("PRAGMA table_info(") + table + ")"));
    bool found = false;
    for (;;) {
        QS_ASSIGN(bool row, st.step());
        if (!row) break;
        QS_ASSIGN(auto name, st.text(1));
        if (name == column) found = true;
    }
    return found;
}

Status write_marker(sql::Connection& conn, const char* key) {
    return sql::run(conn,
                    "INSERT INTO client_metadata (key, value) VALUES (?1, '1') "
                    "ON CONFLICT(key) DO UPDATE SET value = '1'",
                    key);
}

}  // namespace

Status create_schema(sql::Connection& conn) { return conn.exec(kSchema); }

Status migrate_trust_checkpoint_roster_hash(sql::Connection& conn) {
    QS_ASSIGN(bool found, has_column(conn, "local_trust_checkpoint", "roster_snapshot_hash"));
    if (found) return {};
    return conn.exec(
        "ALTER TABLE local_trust_checkpoint ADD COLUMN roster_snapshot_hash BLOB "
        "CHECK (roster_snapshot_hash IS NULL OR length(roster_snapshot_hash) = 32)");
}

Status migrate_default_titles_v1(sql::Connection& conn) {
    QS_ASSIGN(bool found, has_column(conn, "local_conversations", "default_title"));
    if (found) return {};
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin(conn));
    QS_ASSIGN(found, has_column(conn, "local_conversations", "default_title"));
    if (found) return {};
    QS_TRY(conn.exec("ALTER TABLE local_conversations ADD COLUMN default_title TEXT "
                     "CHECK (default_title IS NULL OR default_title IN ('direct', 'group'))"));
    // Earlier builds stored the worded default itself; those rows keep their text (an earlier build
    // still reads it) and are marked as untitled, as new rows are.
    QS_TRY(conn.exec("UPDATE local_conversations SET default_title = 'direct' "
                     "WHERE title = 'Чат ' || substr(conversation_id, 1, 8)"));
    QS_TRY(conn.exec("UPDATE local_conversations SET default_title = 'group' "
                     "WHERE title = 'Группа ' || substr(conversation_id, 1, 8)"));
    return tx.commit();
}

Status migrate_read_state_v1(sql::Connection& conn, std::int64_t now_ms) {
    QS_ASSIGN(bool done, marker_is_set(conn, kReadStateMarker));
    if (done) return {};
    // Deferred: a migration with nothing to do takes no write lock.
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin_read(conn));
    QS_TRY(sql::run(conn,
                    "INSERT INTO conversation_read_state (conversation_id, last_read_sequence, updated_at_ms) "
                    "SELECT conversation_id, last_sequence, ?1 FROM local_conversations WHERE true "
                    "ON CONFLICT(conversation_id) DO NOTHING",
                    now_ms));
    QS_TRY(conn.exec("UPDATE conversation_summary_projection SET unread_count = 0"));
    QS_TRY(write_marker(conn, kReadStateMarker));
    return tx.commit();
}

Status migrate_summary_projection_v1(sql::Connection& conn) {
    QS_ASSIGN(bool done, marker_is_set(conn, kSummaryProjectionMarker));
    if (done) return {};
    // Deferred: a migration with nothing to do takes no write lock.
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin_read(conn));
    QS_TRY(conn.exec("DELETE FROM conversation_summary_projection"));
    QS_TRY(conn.exec(R"sql(
INSERT INTO conversation_summary_projection (
    conversation_id, latest_sequence, latest_created_at_ms, latest_client_event_id, latest_event_kind,
    latest_body, latest_decrypted, latest_content_kind, unread_count, cached_event_count)
SELECT c.conversation_id,
       COALESCE(e.server_sequence, 0),
       COALESCE(CAST(unixepoch(e.created_at) AS INTEGER) * 1000, c.created_at_ms),
       e.client_event_id,
       e.event_kind,
       CASE WHEN e.server_sequence IS NULL THEN NULL ELSE COALESCE(d.plaintext, e.ciphertext) END,
       CASE WHEN d.client_event_id IS NULL THEN 0 ELSE 1 END,
       COALESCE(d.content_kind, 'text'),
       (SELECT COUNT(*) FROM cached_events u
            LEFT JOIN decrypted_messages ud ON ud.client_event_id = u.client_event_id
        WHERE u.conversation_id = c.conversation_id
          AND u.server_sequence > COALESCE(
                (SELECT r.last_read_sequence FROM conversation_read_state r
                 WHERE r.conversation_id = c.conversation_id), 0)
          AND u.sender_device_id != COALESCE((SELECT device_id FROM local_account WHERE singleton = 1), '')
          AND u.sender_device_id NOT IN (SELECT device_id FROM local_account_devices)
          AND COALESCE(ud.content_kind, 'text') NOT IN
                ('edit', 'delete', 'call_answer', 'call_reject', 'call_hangup')),
       (SELECT COUNT(*) FROM cached_events n WHERE n.conversation_id = c.conversation_id)
FROM local_conversations c
LEFT JOIN cached_events e ON e.server_sequence =
    (SELECT MAX(m.server_sequence) FROM cached_events m WHERE m.conversation_id = c.conversation_id)
LEFT JOIN decrypted_messages d ON d.client_event_id = e.client_event_id
)sql"));
    QS_TRY(write_marker(conn, kSummaryProjectionMarker));
    return tx.commit();
}

// The page's rows in one table clustered by (conversation, sequence), so a page is a single ordered
// pass with no per-row lookups. Triggers keep it exact for every writer, older builds included; the
// ciphertext stays in cached_events and is looked up only for rows without a plaintext.
constexpr const char* kMessagePageProjection = R"sql(
CREATE TABLE IF NOT EXISTS message_page_projection (
    conversation_id TEXT NOT NULL,
    server_sequence INTEGER NOT NULL,
    client_event_id TEXT NOT NULL,
    sender_device_id TEXT NOT NULL,
    event_kind TEXT NOT NULL,
    created_at_ms INTEGER,
    content_kind TEXT,
    plaintext BLOB,
    PRIMARY KEY (conversation_id, server_sequence)
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS message_page_event_added AFTER INSERT ON cached_events BEGIN
    INSERT INTO message_page_projection
    SELECT NEW.conversation_id, NEW.server_sequence, NEW.client_event_id, NEW.sender_device_id, NEW.event_kind,
           CAST(unixepoch(NEW.created_at) AS INTEGER) * 1000, d.content_kind, d.plaintext
    FROM (SELECT 1) LEFT JOIN decrypted_messages d ON d.client_event_id = NEW.client_event_id;
END;
CREATE TRIGGER IF NOT EXISTS message_page_event_changed AFTER UPDATE ON cached_events BEGIN
    DELETE FROM message_page_projection
    WHERE conversation_id = OLD.conversation_id AND server_sequence = OLD.server_sequence;
    INSERT INTO message_page_projection
    SELECT NEW.conversation_id, NEW.server_sequence, NEW.client_event_id, NEW.sender_device_id, NEW.event_kind,
           CAST(unixepoch(NEW.created_at) AS INTEGER) * 1000, d.content_kind, d.plaintext
    FROM (SELECT 1) LEFT JOIN decrypted_messages d ON d.client_event_id = NEW.client_event_id;
END;
CREATE TRIGGER IF NOT EXISTS message_page_event_removed AFTER DELETE ON cached_events BEGIN
    DELETE FROM message_page_projection
    WHERE conversation_id = OLD.conversation_id AND server_sequence = OLD.server_sequence;
END;
CREATE TRIGGER IF NOT EXISTS message_page_plaintext_added AFTER INSERT ON decrypted_messages BEGIN
    UPDATE message_page_projection SET content_kind = NEW.content_kind, plaintext = NEW.plaintext
    WHERE (conversation_id, server_sequence) IN
          (SELECT conversation_id, server_sequence FROM cached_events WHERE client_event_id = NEW.client_event_id);
END;
CREATE TRIGGER IF NOT EXISTS message_page_plaintext_changed AFTER UPDATE ON decrypted_messages BEGIN
    UPDATE message_page_projection SET content_kind = NULL, plaintext = NULL
    WHERE (conversation_id, server_sequence) IN
          (SELECT conversation_id, server_sequence FROM cached_events WHERE client_event_id = OLD.client_event_id);
    UPDATE message_page_projection SET content_kind = NEW.content_kind, plaintext = NEW.plaintext
    WHERE (conversation_id, server_sequence) IN
          (SELECT conversation_id, server_sequence FROM cached_events WHERE client_event_id = NEW.client_event_id);
END;
CREATE TRIGGER IF NOT EXISTS message_page_plaintext_removed AFTER DELETE ON decrypted_messages BEGIN
    UPDATE message_page_projection SET content_kind = NULL, plaintext = NULL
    WHERE (conversation_id, server_sequence) IN
          (SELECT conversation_id, server_sequence FROM cached_events WHERE client_event_id = OLD.client_event_id);
END;
)sql";

Status migrate_message_page_projection_v1(sql::Connection& conn) {
    QS_ASSIGN(bool done, marker_is_set(conn, kMessagePageProjectionMarker));
    if (done) return {};
    // Deferred: a migration with nothing to do takes no write lock.
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin_read(conn));
    QS_TRY(conn.exec(kMessagePageProjection));
    QS_TRY(conn.exec("DELETE FROM message_page_projection"));
    QS_TRY(conn.exec(R"sql(
INSERT INTO message_page_projection
SELECT e.conversation_id, e.server_sequence, e.client_event_id, e.sender_device_id, e.event_kind,
       CAST(unixepoch(e.created_at) AS INTEGER) * 1000, d.content_kind, d.plaintext
FROM cached_events e LEFT JOIN decrypted_messages d ON d.client_event_id = e.client_event_id
)sql"));
    QS_TRY(write_marker(conn, kMessagePageProjectionMarker));
    return tx.commit();
}

Status migrate_account_unread_v1(sql::Connection& conn) {
    QS_ASSIGN(bool done, marker_is_set(conn, kAccountUnreadMarker));
    if (done) return {};
    // Deferred: a migration with nothing to do takes no write lock.
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin_read(conn));
    QS_TRY(recount_all_unread(conn));
    QS_TRY(write_marker(conn, kAccountUnreadMarker));
    return tx.commit();
}

Status create_call_event_index(sql::Connection& conn) {
    return conn.exec(
        "CREATE INDEX IF NOT EXISTS message_page_call_events ON message_page_projection(server_sequence) "
        "WHERE content_kind IN ('call_offer', 'call_answer', 'call_reject', 'call_hangup')");
}

Status backfill_peer_devices(sql::Connection& conn) {
    return conn.exec(R"sql(
UPDATE local_conversations SET peer_device_id = (
    SELECT e.sender_device_id FROM cached_events e
    WHERE e.conversation_id = local_conversations.conversation_id
      AND e.sender_device_id != (SELECT device_id FROM local_account WHERE singleton = 1)
      AND e.sender_device_id NOT IN (SELECT device_id FROM local_account_devices)
    ORDER BY e.server_sequence DESC LIMIT 1)
WHERE kind = 'direct' AND peer_device_id IS NULL
)sql");
}

}  // namespace quoralin::client_core::store

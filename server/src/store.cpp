/*
 * Sets up the SQLite database behind the server and answers from it who a caller is and how long a
 * device's session lasts. Building a Context creates the schema, then loads the stored secret,
 * then reads and checks the optional downloads, and a failure in these steps throws before the
 * server can start. Tokens are random strings whose SHA-256 is what the tables hold, so a
 * presented token is hashed again and looked up by that hash. The lookups share one connection and
 * take ctx.mutex around it.
 */
#include <openssl/rand.h>

#include <cctype>
#include <fstream>
#include <iterator>

#include <quoralin/records/encoding.hpp>
#include <quoralin/records/sync.hpp>

#include "context.hpp"
#include "quoralin/primitives/sha256.hpp"

namespace quoralin::server {

namespace {

// Run on each start, so the statements must tolerate tables that already exist. IF NOT EXISTS
// leaves an existing table as it is, so a column added here would not reach older databases;
// create_schema adds such a column separately. AUTOINCREMENT keeps mailbox positions and event
// sequences from being reused after rows are deleted. SQLite allows many NULLs in a UNIQUE column,
// so conversations without a direct_key do not collide.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS invites(token_hash TEXT PRIMARY KEY, created_at_ms INTEGER NOT NULL, used_by TEXT);
CREATE TABLE IF NOT EXISTS accounts(user_id TEXT PRIMARY KEY, display_name TEXT NOT NULL,
    created_at_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS devices(device_id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES accounts,
    public_key BLOB NOT NULL, name TEXT NOT NULL DEFAULT '', platform TEXT NOT NULL DEFAULT '',
    bundle_json BLOB, bundle_canonical BLOB, revoked INTEGER NOT NULL DEFAULT 0,
    added_at_ms INTEGER NOT NULL, last_seen_ms INTEGER NOT NULL DEFAULT 0,
    acked_position INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS access_tokens(token_hash TEXT PRIMARY KEY, device_id TEXT NOT NULL,
    expires_at_ms INTEGER NOT NULL, revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS refresh_tokens(token_hash TEXT PRIMARY KEY, device_id TEXT NOT NULL,
    expires_at_ms INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS conversations(conversation_id TEXT PRIMARY KEY, kind TEXT NOT NULL, title TEXT,
    created_at_ms INTEGER NOT NULL, direct_key TEXT UNIQUE, next_order INTEGER NOT NULL DEFAULT 1);
CREATE TABLE IF NOT EXISTS conversation_members(conversation_id TEXT NOT NULL, position INTEGER NOT NULL,
    device_id TEXT NOT NULL, user_id TEXT NOT NULL, PRIMARY KEY(conversation_id, device_id));
CREATE INDEX IF NOT EXISTS members_by_user ON conversation_members(user_id);
CREATE TABLE IF NOT EXISTS events(server_sequence INTEGER PRIMARY KEY AUTOINCREMENT,
    client_event_id TEXT NOT NULL UNIQUE, conversation_id TEXT NOT NULL, sender_device_id TEXT NOT NULL,
    event_kind TEXT NOT NULL, event_order INTEGER NOT NULL, created_at_ms INTEGER NOT NULL,
    rosters TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS mailbox(position INTEGER PRIMARY KEY AUTOINCREMENT, device_id TEXT NOT NULL,
    server_sequence INTEGER NOT NULL, ciphertext TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS mailbox_by_device ON mailbox(device_id, position);
CREATE TABLE IF NOT EXISTS trust_transitions(user_id TEXT NOT NULL, sequence INTEGER NOT NULL,
    body BLOB NOT NULL, signature BLOB NOT NULL, head_hash BLOB NOT NULL, revocation_epoch INTEGER NOT NULL,
    PRIMARY KEY(user_id, sequence));
CREATE TABLE IF NOT EXISTS presence_challenges(challenge_id TEXT PRIMARY KEY, device_id TEXT NOT NULL,
    message BLOB NOT NULL, issued_at_ms INTEGER NOT NULL, expires_at_ms INTEGER NOT NULL,
    used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS device_links(link_id TEXT PRIMARY KEY, user_id TEXT NOT NULL,
    issuer_device_id TEXT NOT NULL, idempotency_key TEXT NOT NULL, capability_hash BLOB NOT NULL,
    origin_hash BLOB NOT NULL, trust_sequence INTEGER NOT NULL, trust_head_hash BLOB NOT NULL,
    revocation_epoch INTEGER NOT NULL, state TEXT NOT NULL, created_at_ms INTEGER NOT NULL,
    expires_at_ms INTEGER NOT NULL, UNIQUE(issuer_device_id, idempotency_key));
CREATE TABLE IF NOT EXISTS link_admissions(link_id TEXT PRIMARY KEY, target_device_id TEXT NOT NULL,
    target_bundle BLOB NOT NULL, transcript_hash BLOB NOT NULL, target_pop BLOB NOT NULL, claim_body TEXT NOT NULL,
    target_name TEXT NOT NULL, target_platform TEXT NOT NULL, approve_key TEXT, approve_body TEXT, admit_body BLOB,
    admit_signature BLOB, credential_hash BLOB, credential_expires_ms INTEGER, consume_key TEXT);
CREATE TABLE IF NOT EXISTS link_frames(link_id TEXT NOT NULL, sender_role TEXT NOT NULL,
    frame_sequence INTEGER NOT NULL, frame BLOB NOT NULL, PRIMARY KEY(link_id, sender_role, frame_sequence));
CREATE TABLE IF NOT EXISTS blobs(blob_id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL,
    owner_device_id TEXT NOT NULL, size INTEGER NOT NULL, created_at_ms INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS events_by_sender ON events(sender_device_id, conversation_id, created_at_ms);
CREATE INDEX IF NOT EXISTS blobs_by_age ON blobs(created_at_ms);
)sql";

// The first start makes the secret and later starts read the same one back, so what depends on it
// survives a restart. The transaction holds the look-up and the insert together.
std::string load_or_make_secret(Db& db) {
    Tx tx(db);
    {
        Stmt q(db, "SELECT value FROM meta WHERE key='cursor_secret'");
        // Leaves without a commit, since nothing was written.
        if (q.step()) return q.text(0);
    }
    std::uint8_t raw[32];
    // RAND_bytes returns 1 on success. On failure raw may hold no random data, so it must not
    // become a secret.
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("random source failed");
    std::string secret = records::base64url_encode(raw);
    Stmt(db, "INSERT INTO meta(key, value) VALUES('cursor_secret', ?)").bind(1, secret).run();
    tx.commit();
    return secret;
}

}  // namespace

Response json_response(int status, std::string body) { return Response{status, "application/json", std::move(body)}; }

// records::write can refuse the body. The message is then replaced by a fixed one, and if that
// fails too, for instance because of the code, the answer keeps its status with an empty JSON
// object.
Response error_response(int status, std::string_view code, std::string_view message, bool retryable) {
    records::SyncErrorResponse body{std::string(code), std::string(message), retryable};
    auto text = records::write(body);
    if (!text) {
        // A reader message quoting text that is not UTF-8; the code alone still says what failed.
        body.message = "request refused";
        text = records::write(body);
    }
    return json_response(status, text ? std::move(*text) : std::string("{}"));
}

// May run again on the same database. SQLite has no IF NOT EXISTS for ADD COLUMN, so the column is
// looked for first; column 1 of table_info is the name. A new database takes the ALTER path as
// well, because kSchema does not list the digest.
void create_schema(Db& db) {
    db.exec(kSchema);
    // Blobs of earlier data folders have no digest and are never matched by content.
    bool digest = false;
    {
        Stmt q(db, "PRAGMA table_info(blobs)");
        while (q.step()) digest = digest || q.text(1) == "ciphertext_sha256";
    }
    if (!digest) db.exec("ALTER TABLE blobs ADD COLUMN ciphertext_sha256 TEXT");
    // Has to come after the ALTER, as it indexes the column added there.
    db.exec("CREATE INDEX IF NOT EXISTS blobs_by_content ON blobs(owner_device_id, conversation_id, ciphertext_sha256)");
}

namespace {

// No configured download gives a null pointer. An unreadable file or a wrong digest throws, so a
// bad file stops the start instead of reaching clients. The whole file is held in memory.
std::shared_ptr<const std::string> checked_download(const std::optional<Config::Download>& download, const char* what) {
    if (!download) return nullptr;
    std::ifstream in(download->file, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read the ") + what + " " + download->file.string());
    auto bytes = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::string expected = download->sha256;
    // The digest may be configured in either case: AB12 is compared as ab12. The cast matters
    // because tolower is undefined for negative char values.
    for (auto& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (records::hex_encode(primitives::sha256(device_trust::as_bytes(*bytes))) != expected)
        throw std::runtime_error(std::string("the ") + what + " " + download->file.string() + " does not have the digest " +
                                 download->sha256);
    return bytes;
}

}  // namespace

// The order counts: the secret is read from the meta table, which create_schema makes. cfg has
// been moved from, so the body uses config.
Context::Context(Config cfg, std::filesystem::path db_file) : config(std::move(cfg)), db(db_file) {
    create_schema(db);
    cursor_secret = load_or_make_secret(db);
    asr_model = checked_download(config.asr_model, "speech model");
    asr_engine = checked_download(config.asr_engine, "speech engine archive");
}

std::string random_token() {
    std::uint8_t raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("random source failed");
    return records::base64url_encode(raw);
}

// No salt is needed for a 32-byte random token, which cannot be guessed from its hash. The same
// input gives the same hash, so a token can be found by a plain equality test.
std::string hash_token(std::string_view token) {
    auto digest = primitives::sha256(device_trust::as_bytes(token));
    return records::hex_encode(digest);
}

// Takes a bare Db and no Context, so it creates the tables itself. The returned token cannot be
// read back later, as the row holds its hash alone; used_by stays NULL.
std::string issue_invite(Db& db) {
    create_schema(db);
    std::string token = random_token();
    Stmt(db, "INSERT INTO invites(token_hash, created_at_ms) VALUES(?, ?)")
        .bind(1, hash_token(token))
        .bind(2, now_ms())
        .run();
    return token;
}

// Gives nothing for a missing header, another scheme, or a token that is unknown, expired or
// revoked, without saying which. Success also writes last_seen_ms, unlike session_expiry, which
// just reads.
std::optional<Principal> authenticate(Context& ctx, const Request& request) {
    if (!request.authorization) return std::nullopt;
    const std::string_view header = *request.authorization;
    constexpr std::string_view prefix = "Bearer ";
    // The prefix is matched exactly, so a lower-case bearer is refused. It is 7 characters long: a
    // header of just those 7 has no token and fails, while one of 8 leaves a one-character token.
    if (header.size() <= prefix.size() || header.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string token_hash = hash_token(header.substr(prefix.size()));
    const std::int64_t now = now_ms();
    // Held until the return, so the look-up and the update of last_seen_ms happen as one step for
    // other users of the lock.
    std::lock_guard lock(ctx.mutex);
    Stmt q(ctx.db,
           "SELECT d.device_id, d.user_id FROM access_tokens t JOIN devices d ON d.device_id = t.device_id "
           "WHERE t.token_hash = ? AND t.revoked = 0 AND t.expires_at_ms > ? AND d.revoked = 0");
    // The comparison is strict: a token that expires at 5000 is refused at 5000. Revoking the
    // device refuses all its tokens through the join, without touching their rows.
    q.bind(1, token_hash).bind(2, now);
    if (!q.step()) return std::nullopt;
    Principal p;
    p.device = parse_id(q.text(0));
    p.user = parse_id(q.text(1));
    Stmt(ctx.db, "UPDATE devices SET last_seen_ms = ? WHERE device_id = ?").bind(1, now).bind(2, q.text(0)).run();
    return p;
}

// Uses the latest expiry among the device's live tokens, so a renewed token extends the session.
// With tokens ending at 5000 and 9000 and the time at 6000 it returns 9000; from 9000 on it
// returns nothing.
std::optional<std::int64_t> session_expiry(Context& ctx, const Uuid& device) {
    std::lock_guard lock(ctx.mutex);
    Stmt q(ctx.db,
           "SELECT MAX(t.expires_at_ms) FROM access_tokens t JOIN devices d ON d.device_id = t.device_id "
           "WHERE t.device_id = ? AND t.revoked = 0 AND t.expires_at_ms > ? AND d.revoked = 0");
    q.bind(1, id_text(device)).bind(2, now_ms());
    // MAX without GROUP BY yields one row even when no token matches, with NULL in it, so the null
    // test is what detects a device without a session.
    if (!q.step() || q.is_null(0)) return std::nullopt;
    return q.i64(0);
}

}  // namespace quoralin::server

/*
 * Keeps the client's small single records: the local account, key/value metadata, the crypto
 * snapshot and voice transcripts. Functions given a store take a connection for that one
 * operation, and their writes are upserts, so saving again replaces the row. Loads report a
 * missing row as an empty optional and keep errors for real failures. The snapshot has a stricter
 * path: the caller turns what it loaded into a SnapshotExpectation, and a save goes through only
 * while the stored bytes still have that digest.
 */
#include <algorithm>
#include <cctype>

#include "connect.hpp"
#include "quoralin/store/account.hpp"
#include "snapshot.hpp"
#include "quoralin/store/text.hpp"
#include <quoralin/primitives/sha256.hpp>

namespace quoralin::client_core::store {

Result<std::optional<LocalAccount>> load_local_account(const ClientStore& store) {
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto st, conn.prepare("SELECT user_id, device_id, display_name FROM local_account WHERE singleton = 1"));
    QS_ASSIGN(bool row, st.step());
    if (!row) return std::optional<LocalAccount>{};
    LocalAccount account;
    QS_ASSIGN(account.user_id, st.uuid(0));
    QS_ASSIGN(account.device_id, st.uuid(1));
    QS_ASSIGN(account.display_name, st.text(2));
    return std::optional<LocalAccount>(std::move(account));
}

Status save_local_account(const ClientStore& store, const LocalAccount& account) {
    // The limit counts bytes, not characters: 32 three-byte characters fit exactly, 33 make 99
    // bytes and are refused before a connection is opened.
    if (!text::within_limit_not_blank(account.display_name, 96)) return fail("display name must contain 1..=96 bytes");
    QS_ASSIGN(auto conn, connect(store));
    // The fixed key 1 keeps the table at one account; another account saved later overwrites it.
    return sql::run(conn,
                    "INSERT INTO local_account (singleton, user_id, device_id, display_name) VALUES (1, ?1, ?2, ?3) "
                    "ON CONFLICT(singleton) DO UPDATE SET user_id = excluded.user_id, "
                    "device_id = excluded.device_id, display_name = excluded.display_name",
                    account.user_id, account.device_id, account.display_name);
}

Result<std::optional<std::string>> get_metadata(const ClientStore& store, std::string_view key) {
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto st, conn.prepare("SELECT value FROM client_metadata WHERE key = ?1"));
    st.bind(1, key);
    QS_ASSIGN(bool row, st.step());
    if (!row) return std::optional<std::string>{};
    QS_ASSIGN(auto value, st.text(0));
    return std::optional<std::string>(std::move(value));
}

// Defaults to true: a failed read and a key never set both give true, so callers cannot tell an
// error from the default. A stored value counts as true only as "1" or "true" in any letter case;
// "0", "yes" and an empty text give false.
bool read_bool_preference(const ClientStore& store, std::string_view key) {
    auto value = get_metadata(store, key);
    if (!value || !*value) return true;
    const std::string& text = **value;
    if (text == "1") return true;
    std::string lower(text);
    // The unsigned char parameter matters: tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "true";
}

Status set_metadata(const ClientStore& store, std::string_view key, std::string_view value) {
    QS_ASSIGN(auto conn, connect(store));
    return sql::run(conn,
                    "INSERT INTO client_metadata (key, value) VALUES (?1, ?2) "
                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                    key, value);
}

// All pairs are stored or none: an early return destroys the uncommitted transaction, which rolls
// back. A key listed twice ends with its later value.
Status set_metadata_values(const ClientStore& store,
                           std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin(conn));
    for (const auto& [key, value] : values)
        QS_TRY(sql::run(conn,
                        "INSERT INTO client_metadata (key, value) VALUES (?1, ?2) "
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                        key, value));
    return tx.commit();
}

SnapshotExpectation SnapshotExpectation::of(std::span<const std::uint8_t> loaded) {
    return SnapshotExpectation(primitives::sha256(loaded));
}

// No snapshot and an empty one are different expectations, since even zero bytes have a digest.
SnapshotExpectation SnapshotExpectation::from_loaded(const std::optional<Bytes>& loaded) {
    return loaded ? of(*loaded) : none();
}

// Compares and replaces, but neither begins nor commits: the caller must hold a write transaction
// around it, or another writer could slip in between the read and the upsert. An empty snapshot is
// not refused here.
Status replace_crypto_snapshot(sql::Connection& conn, const SnapshotExpectation& expected,
                               std::span<const std::uint8_t> snapshot) {
    QS_ASSIGN(auto st, conn.prepare("SELECT encrypted_snapshot FROM crypto_state WHERE singleton = 1"));
    QS_ASSIGN(bool row, st.step());
    // Stays empty when no row exists, which equals only an expectation without a digest.
    std::optional<SnapshotExpectation::Digest> current;
    if (row) {
        QS_ASSIGN(auto bytes, st.blob(0));
        current = *SnapshotExpectation::of(bytes).digest();
    }
    // If two callers load the same snapshot and the first saves, the second still expects the old
    // digest and gets stale, with nothing written; it has to load again.
    if (current != expected.digest()) return fail(ErrorKind::stale, kStaleSnapshotError);
    return sql::run(conn,
                    "INSERT INTO crypto_state (singleton, encrypted_snapshot) VALUES (1, ?1) "
                    "ON CONFLICT(singleton) DO UPDATE SET encrypted_snapshot = excluded.encrypted_snapshot",
                    Bytes(snapshot.begin(), snapshot.end()));
}

Result<std::optional<Bytes>> load_crypto_snapshot(const ClientStore& store) {
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto st, conn.prepare("SELECT encrypted_snapshot FROM crypto_state WHERE singleton = 1"));
    QS_ASSIGN(bool row, st.step());
    if (!row) return std::optional<Bytes>{};
    QS_ASSIGN(auto bytes, st.blob(0));
    return std::optional<Bytes>(std::move(bytes));
}

Status save_crypto_snapshot(const ClientStore& store, const SnapshotExpectation& expected,
                            std::span<const std::uint8_t> snapshot) {
    if (snapshot.empty()) return fail("encrypted crypto snapshot cannot be empty");
    QS_ASSIGN(auto conn, connect(store));
    // Immediate, so the write lock is held before the digest is read.
    QS_ASSIGN(auto tx, sql::ImmediateTransaction::begin(conn));
    QS_TRY(replace_crypto_snapshot(conn, expected, snapshot));
    return tx.commit();
}

Result<std::optional<std::string>> load_voice_transcript(const ClientStore& store, const Uuid& client_event_id) {
    QS_ASSIGN(auto conn, connect(store));
    QS_ASSIGN(auto st, conn.prepare("SELECT transcript FROM voice_transcripts WHERE client_event_id = ?1"));
    st.bind(1, client_event_id);
    QS_ASSIGN(bool row, st.step());
    if (!row) return std::optional<std::string>{};
    QS_ASSIGN(auto t, st.text(0));
    return std::optional<std::string>(std::move(t));
}

// The last call wins, even with an older updated_at_ms, as the times are not compared.
Status save_voice_transcript(const ClientStore& store, const Uuid& client_event_id, std::string_view transcript,
                             std::int64_t updated_at_ms) {
    QS_ASSIGN(auto conn, connect(store));
    return sql::run(conn,
                    "INSERT INTO voice_transcripts (client_event_id, transcript, updated_at_ms) VALUES (?1, ?2, ?3) "
                    "ON CONFLICT(client_event_id) DO UPDATE SET transcript = excluded.transcript, "
                    "updated_at_ms = excluded.updated_at_ms",
                    client_event_id, transcript, updated_at_ms);
}

}  // namespace quoralin::client_core::store

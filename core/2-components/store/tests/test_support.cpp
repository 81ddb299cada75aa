/*
 * Gives the store's tests a temp folder, a raw SQLite handle that goes around the store, fixed ids
 * and ready-made writes. A StoreTest opens a store in its own folder; tests write through the
 * store and look at the result through RawDb, which opens its own connection to the same file.
 * Setup and raw SQL throw on failure, while the write helpers return a Status for the test to
 * check. The helpers that change the crypto snapshot first load the stored one and pass it on as
 * the expected state. The printers at the end make failed comparisons readable.
 */
#include "test_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace quoralin::client_core::store::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp writes the folder's name over the six X's, so the string must be writable.
    std::string pattern = (fs::temp_directory_path() / "quoralin-store-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code remove_all does not throw, which a destructor must not do. A folder that
    // cannot be removed is left.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

RawDb::RawDb(const fs::path& path) {
    // SQLite creates a missing file here, so a wrong path shows up as missing tables, not as a
    // failed open.
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("raw open failed");
    // Waits up to five seconds for a lock the store holds, instead of failing at once.
    sqlite3_busy_timeout(db_, 5000);
}

RawDb::~RawDb() { sqlite3_close(db_); }

void RawDb::exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        // Copied before the free, as SQLite owns the buffer. It may be null, hence the "?".
        std::string m = msg ? msg : "?";
        sqlite3_free(msg);
        throw std::runtime_error("raw exec failed: " + m + " in " + sql);
    }
}

std::vector<std::string> RawDb::column(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("raw prepare failed: ") + sqlite3_errmsg(db_));
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
        const auto* t = sqlite3_column_text(st, 0);
        // The pointer is good until the next step or finalize, so the text is copied. NULL becomes
        // a marker that text() turns back into no value.
        out.push_back(t ? reinterpret_cast<const char*>(t) : "<null>");
    }
    sqlite3_finalize(st);
    return out;
}

std::optional<std::string> RawDb::text(const std::string& sql) {
    auto rows = column(sql);
    // No row and a NULL in the first row look the same to the caller.
    if (rows.empty() || rows[0] == "<null>") return std::nullopt;
    return rows[0];
}

std::int64_t RawDb::integer(const std::string& sql) {
    auto v = text(sql);
    // Throws instead of returning 0, so a check that expects 0 cannot pass on a missing row.
    if (!v) throw std::runtime_error("raw integer: no value for " + sql);
    return std::stoll(*v);
}

StoreTest::StoreTest() {
    // open_local_store has to create the "data" folder, as TempDir makes just its parent. A
    // constructor cannot use ASSERT, so a failure throws.
    auto opened = open_local_store(db_path(), StoreOptions{.busy_timeout_ms = 200});
    if (!opened) throw std::runtime_error(opened.error().full());
    store_ = *opened;
}

Uuid id(int n) {
    char buf[40];
    // Padded to 12 decimal digits: 50 gives 00000000-0000-4000-8000-000000000050. That is 36
    // characters and the final zero, within the 40. n must not be negative.
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
    return *Uuid::parse(buf);
}

// The text must be a valid UUID, since the parse result is used unchecked.
Uuid id_text(const char* text) { return *Uuid::parse(text); }

// A UUID's text has no quote in it, so nothing needs escaping.
std::string sq(const Uuid& u) { return "'" + u.to_string() + "'"; }

}  // namespace quoralin::client_core::store::testing

namespace quoralin::client_core::store::testing {

Status put_outbox(const ClientStore& store, const Uuid& client_event_id, const Uuid& conversation_id,
                  std::int64_t now_ms, std::string_view content_kind, std::string_view plaintext) {
    auto loaded = load_crypto_snapshot(store);
    if (!loaded) return tl::unexpected(loaded.error());
    // With no snapshot stored yet it starts from an empty one.
    Bytes next = loaded->value_or(Bytes{});
    // One more byte makes the new snapshot differ from the stored one: {1} after the first call on
    // a new store, {1, 1} after the second.
    next.push_back(1);
    return enqueue_outbox_event(store, client_event_id, conversation_id, "m.olm.v2.outbox", to_bytes("cipher"),
                                content_kind, to_bytes(plaintext), SnapshotExpectation::from_loaded(*loaded), next,
                                now_ms);
}

CachedEvent event(std::uint64_t sequence, const Uuid& conversation, const Uuid& sender, const Uuid& client_event_id,
                  std::string_view kind, std::string_view ciphertext, std::int64_t created_ms) {
    return CachedEvent{sequence, conversation, sender, client_event_id, std::string(kind), to_bytes(ciphertext),
                       records::UtcDateTime::from_unix_ms(created_ms)};
}

}  // namespace quoralin::client_core::store::testing

namespace quoralin::client_core::store::testing {

Status decrypt(const ClientStore& store, const std::vector<DecryptedMessage>& messages) {
    auto loaded = load_crypto_snapshot(store);
    if (!loaded) return tl::unexpected(loaded.error());
    Bytes next = loaded->value_or(Bytes{});
    // A 2 where put_outbox adds a 1, so one of each on a new store leaves {1, 2}.
    next.push_back(2);
    return save_decryption_batch(store, messages, SnapshotExpectation::from_loaded(*loaded), next);
}

Status set_account(const ClientStore& store, const Uuid& device) {
    // The device is the one part a test chooses.
    return save_local_account(store, LocalAccount{id(999), device, "me"});
}

}  // namespace quoralin::client_core::store::testing

namespace quoralin::client_core::store {

void PrintTo(const Uuid& id, std::ostream* os) { *os << id.to_string(); }

std::ostream& operator<<(std::ostream& os, const Title& title) {
    // A title that was not given shows its kind's number first, so it cannot be mistaken for a
    // given one with the same text.
    if (title.kind != TitleKind::given) os << "[default " << static_cast<int>(title.kind) << "] ";
    return os << title.detail;
}

std::ostream& operator<<(std::ostream& os, const ShownText& shown) {
    if (shown.kind != Shown::text) os << "[" << static_cast<int>(shown.kind) << "] ";
    return os << shown.detail;
}

void PrintTo(const ConversationRow& r, std::ostream* os) {
    *os << "\n{" << r.title << " | " << r.preview << " | " << r.conversation_id.to_string() << " | seq " << r.latest_sequence
        << " | at " << r.activity_at_ms << " | unread " << r.unread_count << "}";
}

// Ids are cut to their last 12 digits, the part id() fills in: id(3) shows as 000000000003. A
// missing error or sequence prints "-", and an edit without a time prints -1.
void PrintTo(const LocalMessage& m, std::ostream* os) {
    *os << "\n{" << m.client_event_id.to_string().substr(24) << " from " << m.sender_device_id.to_string().substr(24) << " | "
        << m.body << " | " << m.content_kind << " | at " << m.created_at_ms << (m.own ? " own" : "")
        << (m.pending ? " pending" : "") << (m.failed ? " failed" : "") << " | err " << m.last_error.value_or("-")
        << (m.edited ? " edited@" + std::to_string(m.edited_at_ms.value_or(-1)) : "") << " | seq "
        << (m.server_sequence ? std::to_string(*m.server_sequence) : "-") << "}";
}

void PrintTo(const NotificationEvent& e, std::ostream* os) {
    *os << "\n{" << e.conversation_title << " | " << e.text << " | " << e.content_kind << " | "
        << e.client_event_id.to_string() << "}";
}

}  // namespace quoralin::client_core::store

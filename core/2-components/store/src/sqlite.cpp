#include "quoralin/store/sqlite.hpp"

#include "connect.hpp"
#include "quoralin/store/text.hpp"

namespace quoralin::client_core::store::sql {
namespace {

const char* code_name(int rc) {
    switch (rc & 0xff) {
        case SQLITE_ERROR: return "SQLITE_ERROR";
        case SQLITE_BUSY: return "SQLITE_BUSY";
        case SQLITE_LOCKED: return "SQLITE_LOCKED";
        case SQLITE_NOMEM: return "SQLITE_NOMEM";
        case SQLITE_READONLY: return "SQLITE_READONLY";
        case SQLITE_IOERR: return "SQLITE_IOERR";
        case SQLITE_CORRUPT: return "SQLITE_CORRUPT";
        case SQLITE_FULL: return "SQLITE_FULL";
        case SQLITE_CANTOPEN: return "SQLITE_CANTOPEN";
        case SQLITE_CONSTRAINT: return "SQLITE_CONSTRAINT";
        case SQLITE_MISMATCH: return "SQLITE_MISMATCH";
        case SQLITE_MISUSE: return "SQLITE_MISUSE";
        case SQLITE_RANGE: return "SQLITE_RANGE";
        case SQLITE_NOTADB: return "SQLITE_NOTADB";
        default: return "SQLITE_FAILURE";
    }
}

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "integer";
        case SQLITE_FLOAT: return "real";
        case SQLITE_TEXT: return "text";
        case SQLITE_BLOB: return "blob";
        default: return "null";
    }
}

}  // namespace

Error sqlite_error(int rc, std::string_view message) {
    const int primary = rc & 0xff;
    const ErrorKind kind = primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? ErrorKind::busy
                           : primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB ? ErrorKind::corrupt_input
                                                                                   : ErrorKind::internal;
    return Error(kind, std::string(code_name(rc)) + " (" + std::to_string(rc) + "): " + std::string(message));
}

Error sqlite_error(sqlite3* db, int rc) { return sqlite_error(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)); }

// ---- Statement ----

Statement::Statement(sqlite3_stmt* stmt, bool* in_use) : stmt_(stmt), in_use_(in_use) {}

Statement::Statement(Statement&& other) noexcept
    : stmt_(other.stmt_), in_use_(other.in_use_), bind_status_(std::move(other.bind_status_)) {
    other.stmt_ = nullptr;
    other.in_use_ = nullptr;
}

Statement::~Statement() {
    if (!stmt_) return;
    if (in_use_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        *in_use_ = false;
    } else {
        sqlite3_finalize(stmt_);
    }
}

namespace {
Status bind_result(sqlite3_stmt* stmt, int rc) {
    if (rc == SQLITE_OK) return {};
    return tl::unexpected(sqlite_error(sqlite3_db_handle(stmt), rc));
}
}  // namespace

Statement& Statement::bind(int index, std::int64_t value) {
    if (bind_status_) bind_status_ = bind_result(stmt_, sqlite3_bind_int64(stmt_, index, value));
    return *this;
}
Statement& Statement::bind(int index, std::string_view text) {
    if (bind_status_)
        bind_status_ = bind_result(
            stmt_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}
Statement& Statement::bind(int index, const Uuid& id) { return bind(index, std::string_view(id.to_string())); }
Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
    // A zero-length blob is still a blob, not NULL: give SQLite a valid pointer.
    static const std::uint8_t empty = 0;
    const void* data = bytes.empty() ? &empty : bytes.data();
    if (bind_status_) bind_status_ = bind_result(stmt_, sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
    return *this;
}
Statement& Statement::bind_u64(int index, std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(INT64_MAX)) {
        if (bind_status_) bind_status_ = fail(sqlite_error(SQLITE_RANGE, "integer " + std::to_string(value) + " is out of range"));
        return *this;
    }
    return bind(index, static_cast<std::int64_t>(value));
}
Statement& Statement::bind_null(int index) {
    if (bind_status_) bind_status_ = bind_result(stmt_, sqlite3_bind_null(stmt_, index));
    return *this;
}
Statement& Statement::bind_column(int index, const Statement& from, int col) {
    if (bind_status_)
        bind_status_ = bind_result(stmt_, sqlite3_bind_value(stmt_, index, sqlite3_column_value(from.stmt_, col)));
    return *this;
}
Statement& Statement::bind(int index, std::optional<std::int64_t> value) {
    return value ? bind(index, *value) : bind_null(index);
}
Statement& Statement::bind(int index, const std::optional<std::string>& text) {
    return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Result<bool> Statement::step() {
    if (!bind_status_) return tl::unexpected(bind_status_.error());
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return tl::unexpected(sqlite_error(sqlite3_db_handle(stmt_), rc));
}

Status Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) return {};
    }
}

std::int64_t Statement::changes() const { return sqlite3_changes64(sqlite3_db_handle(stmt_)); }

Error Statement::type_error(int col, const char* wanted) const {
    const char* name = sqlite3_column_name(stmt_, col);
    return Error("invalid column type " + std::string(type_name(sqlite3_column_type(stmt_, col))) + " at index " +
                 std::to_string(col) + " (" + (name ? name : "?") + "), expected " + wanted);
}

Result<std::int64_t> Statement::integer(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return tl::unexpected(type_error(col, "integer"));
    return sqlite3_column_int64(stmt_, col);
}
Result<std::optional<std::int64_t>> Statement::opt_integer(int col) const {
    const int type = sqlite3_column_type(stmt_, col);
    if (type == SQLITE_NULL) return std::optional<std::int64_t>{};
    if (type != SQLITE_INTEGER) return tl::unexpected(type_error(col, "integer"));
    return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, col));
}
Result<std::string_view> Statement::text_view(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return tl::unexpected(type_error(col, "text"));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    std::string_view out(p ? p : "", p ? static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)) : 0);
    if (!text::is_valid_utf8(out))
        return fail("invalid UTF-8 text at index " + std::to_string(col));
    return out;
}
std::optional<std::string_view> Statement::raw_text(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    if (!p) return std::nullopt;
    return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}
Result<std::string> Statement::text(int col) const {
    QS_ASSIGN(auto v, text_view(col));
    return std::string(v);
}
Result<std::optional<std::string>> Statement::opt_text(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>{};
    QS_ASSIGN(auto v, text(col));
    return std::optional<std::string>(std::move(v));
}
Result<Bytes> Statement::blob(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_BLOB) return tl::unexpected(type_error(col, "blob"));
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
    return p ? Bytes(p, p + n) : Bytes{};
}
Result<std::optional<Bytes>> Statement::opt_blob(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<Bytes>{};
    QS_ASSIGN(auto v, blob(col));
    return std::optional<Bytes>(std::move(v));
}
Result<bool> Statement::flag(int col) const {
    QS_ASSIGN(auto v, integer(col));
    return v != 0;
}
Result<Uuid> Statement::uuid(int col) const {
    // A UUID parses only from ASCII, so a good id needs no UTF-8 pass; anything else takes the
    // checked path for its error.
    if (sqlite3_column_type(stmt_, col) == SQLITE_TEXT) {
        if (const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col))) {
            auto id = Uuid::parse(std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))));
            if (id) return *id;
        }
    }
    QS_ASSIGN(auto t, text_view(col));
    auto id = Uuid::parse(t);
    if (!id)
        return fail(std::move(id.error())
                        .context("conversion error at index " + std::to_string(col) + " (text is not a UUID)"));
    return *id;
}
Result<std::uint32_t> Statement::u32(int col) const {
    QS_ASSIGN(auto v, integer(col));
    if (v < 0 || v > 0xffffffffLL)
        return fail("integer " + std::to_string(v) + " at index " + std::to_string(col) + " is out of range");
    return static_cast<std::uint32_t>(v);
}

Result<std::uint64_t> Statement::u64(int col) const {
    QS_ASSIGN(auto v, integer(col));
    if (v < 0) return fail("integer " + std::to_string(v) + " at index " + std::to_string(col) + " is negative");
    return static_cast<std::uint64_t>(v);
}
bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// ---- Connection ----

Result<Connection> Connection::open(const std::string& path) {
    if (path.find('\0') != std::string::npos) return fail(sqlite_error(SQLITE_CANTOPEN, "path contains a NUL character"));
    if (!text::is_valid_utf8(path)) return fail(sqlite_error(SQLITE_CANTOPEN, "path is not valid Unicode"));
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        Error e = sqlite_error(db, rc);
        sqlite3_close(db);
        return fail(std::move(e));
    }
    return Connection(db);
}

Status Connection::set_busy_timeout(int busy_timeout_ms) {
    int rc = sqlite3_busy_timeout(db_, busy_timeout_ms);
    if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
    return {};
}

Status Connection::configure(int busy_timeout_ms) {
    QS_TRY(set_busy_timeout(busy_timeout_ms));
    // journal_mode answers with a row; step it through a statement rather than exec.
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON"}) {
        QS_ASSIGN(auto st, prepare(pragma));
        QS_TRY(st.run());
    }
    return {};
}

Connection::Connection(Connection&& other) noexcept
    : db_(other.db_), cache_(std::move(other.cache_)), home_(other.home_) {
    other.db_ = nullptr;
    other.home_ = nullptr;
}

Connection::~Connection() {
    if (home_ && db_) {
        give_back();
        return;
    }
    for (auto& [sql, slot] : cache_) sqlite3_finalize(slot->stmt);
    if (db_) sqlite3_close(db_);
}

Connection Connection::lend() {
    Connection out(db_);
    out.cache_ = std::move(cache_);
    out.home_ = this;
    db_ = nullptr;
    cache_.clear();
    return out;
}

void Connection::give_back() {
    // What closing would have done to a transaction the operation left open.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    home_->db_ = db_;
    home_->cache_ = std::move(cache_);
    db_ = nullptr;
    home_ = nullptr;
}

Status Connection::exec(const char* sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return {};
    Error e = sqlite_error(rc, msg ? msg : sqlite3_errmsg(db_));
    sqlite3_free(msg);
    return fail(std::move(e));
}

Result<Statement> Connection::prepare(std::string_view sql) {
    auto& slot = cache_[std::string(sql)];
    if (!slot) slot = std::make_unique<Slot>();
    if (slot->stmt && !slot->in_use) {
        slot->in_use = true;
        return Statement(slot->stmt, &slot->in_use);
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
    if (!slot->stmt) {
        slot->stmt = stmt;
        slot->in_use = true;
        return Statement(stmt, &slot->in_use);
    }
    return Statement(stmt, nullptr);  // the cached one is busy: an owned one for this use
}

// ---- ImmediateTransaction ----

Result<ImmediateTransaction> ImmediateTransaction::begin(Connection& conn) {
    QS_TRY(conn.exec("BEGIN IMMEDIATE"));
    return ImmediateTransaction(conn);
}

Result<ImmediateTransaction> ImmediateTransaction::begin_read(Connection& conn) {
    QS_TRY(conn.exec("BEGIN DEFERRED"));
    return ImmediateTransaction(conn);
}

namespace {
// A rollback that fails leaves SQLite to roll back when the connection closes; it is logged.
void roll_back(Connection& conn) {
    if (auto rolled = conn.exec("ROLLBACK"); !rolled) store_log("rollback failed: " + rolled.error().full());
}
}  // namespace

ImmediateTransaction::~ImmediateTransaction() {
    if (conn_ && conn_->in_transaction()) roll_back(*conn_);
}

Status ImmediateTransaction::commit() {
    auto st = conn_->exec("COMMIT");
    if (!st && conn_->in_transaction()) roll_back(*conn_);
    conn_ = nullptr;
    return st;
}

}  // namespace quoralin::client_core::store::sql

/*
 * Wraps sqlite3 connections, statements and transactions so that failures come back as Result
 * values with uniform texts. A Connection is opened and configured first, then prepares Statements
 * whose binds can be chained; a bind failure is remembered and reported by step or run. The column
 * readers check the stored type before they convert anything. A Transaction keeps a pointer to its
 * Connection, which must therefore stay alive and must not be moved until the transaction has
 * ended.
 */
#include "trust_db.hpp"

#include <limits>

namespace quoralin::multi_device::db {
namespace {

const char* code_name(int rc) {
    // Extended result codes keep the primary code in the low byte: 517 & 0xff is 5, so it is named
    // SQLITE_BUSY while the message still prints 517.
    switch (rc & 0xff) {
        case SQLITE_BUSY: return "SQLITE_BUSY";
        case SQLITE_LOCKED: return "SQLITE_LOCKED";
        case SQLITE_CONSTRAINT: return "SQLITE_CONSTRAINT";
        case SQLITE_CANTOPEN: return "SQLITE_CANTOPEN";
        case SQLITE_IOERR: return "SQLITE_IOERR";
        case SQLITE_CORRUPT: return "SQLITE_CORRUPT";
        case SQLITE_FULL: return "SQLITE_FULL";
        case SQLITE_READONLY: return "SQLITE_READONLY";
        case SQLITE_RANGE: return "SQLITE_RANGE";
        case SQLITE_MISMATCH: return "SQLITE_MISMATCH";
        default: return "SQLITE_ERROR";
    }
}

}  // namespace

Error sqlite_error(sqlite3* db, int rc) {
    // sqlite3_errmsg describes the latest call on the connection, so build the error before making
    // another one. Without a handle, the generic text for the code is used.
    return Error(std::string(code_name(rc)) + " (" + std::to_string(rc) + "): " +
                 (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

void Statement::keep(int rc) {
    // Only the first failure is kept, so a chain of binds reports its original cause.
    if (rc != SQLITE_OK && !bind_error_) bind_error_ = sqlite_error(db_, rc);
}

Statement& Statement::bind(int index, std::int64_t value) {
    keep(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind_u64(int index, std::uint64_t value) {
    // SQLite integers are signed 64-bit: 9223372036854775807 is accepted, one more is refused
    // instead of being stored as a negative number.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        if (!bind_error_) bind_error_ = Error("trust value exceeds the database integer range");
        return *this;
    }
    return bind(index, static_cast<std::int64_t>(value));
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away before step.
    keep(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, std::span<const std::uint8_t> blob) {
    // A zero-length blob must still bind as a blob, not as NULL.
    static const std::uint8_t empty = 0;
    keep(sqlite3_bind_blob64(stmt_, index, blob.empty() ? &empty : blob.data(), blob.size(), SQLITE_TRANSIENT));
    return *this;
}

// An empty optional is stored as NULL.
Statement& Statement::bind(int index, std::optional<std::int64_t> value) {
    if (value) return bind(index, *value);
    keep(sqlite3_bind_null(stmt_, index));
    return *this;
}

// True means a row is ready for the column readers, false that the statement has finished. A
// remembered bind error stops it here, before anything executes with a missing parameter.
Result<bool> Statement::step() {
    if (bind_error_) return fail(*bind_error_);
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqlite_error(db_, rc));
}

// For statements that should yield no rows; one that does is reported as a failure.
Status Statement::run() {
    auto row = step();
    if (!row) return fail(std::move(row.error()));
    if (*row) return fail("statement returned an unexpected row");
    return {};
}

Result<std::int64_t> Statement::integer(int col) const {
    // SQLite would otherwise convert silently, reading NULL as 0 and the text '12' as 12.
    if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return fail("stored value is not an integer");
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::uint64_t> Statement::u64(int col) const {
    auto v = integer(col);
    if (!v) return fail(std::move(v.error()));
    // bind_u64 never writes a negative number, so one found here is refused, not wrapped to a huge
    // value.
    if (*v < 0) return fail("stored value is negative");
    return static_cast<std::uint64_t>(*v);
}

Result<std::string> Statement::text(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return fail("stored value is not a text");
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    // The size is taken after the text pointer, the order SQLite advises, and the copy stays valid
    // after the next step. Using the size keeps embedded NULs.
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

Result<std::vector<std::uint8_t>> Statement::blob(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_BLOB) return fail("stored value is not a blob");
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
    const int size = sqlite3_column_bytes(stmt_, col);
    // For a zero-length blob SQLite returns a null pointer with size 0, which gives an empty
    // vector.
    return std::vector<std::uint8_t>(data, data + size);
}

Result<Connection> Connection::open(const client_core::store::ClientStore& store) {
    const std::string path = store.path().string();
    auto opened = [&]() -> Result<Connection> {
        // c_str() would end at the NUL, and SQLite would open a different, shorter path.
        if (path.find('\0') != std::string::npos) return fail("path contains a NUL character");
        sqlite3* raw = nullptr;
        // With NOMUTEX a connection must not be used by two threads at once. With URI names
        // enabled, a path starting with "file:" is parsed as a URI.
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
        const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
        // SQLite usually returns a handle even when opening fails, so it is owned before rc is
        // checked and gets closed on that path too.
        Connection conn(raw);
        if (rc != SQLITE_OK) return fail(sqlite_error(raw, rc));
        if (int b = sqlite3_busy_timeout(raw, store.options().busy_timeout_ms); b != SQLITE_OK)
            return fail(sqlite_error(raw, b));
        // foreign_keys is a per-connection setting that the database file does not remember, so
        // each open has to repeat it.
        for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON"}) {
            auto st = conn.prepare(pragma);
            if (!st) return fail(std::move(st.error()));
            auto row = st->step();  // journal_mode answers with a row
            if (!row) return fail(std::move(row.error()));
        }
        return conn;
    }();
    if (!opened) return fail(std::move(opened.error()).context("open client SQLite " + path));
    return opened;
}

Status Connection::exec(const char* sql) {
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed, so sql need not end in NUL. Only the first statement in it is
    // compiled. The Statement must be destroyed before its Connection, because sqlite3_close
    // refuses while statements remain.
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return fail(sqlite_error(db_, rc));
    }
    return Statement(db_, stmt);
}

Result<Transaction> Transaction::begin(Connection& conn, const char* sql) {
    if (auto s = conn.exec(sql); !s) return fail(std::move(s.error()));
    return Transaction(conn);
}

Transaction::~Transaction() {
    // After a successful commit or a move conn_ is null and nothing is rolled back. A destructor
    // cannot report an error, so the result is dropped.
    if (conn_) (void)conn_->exec("ROLLBACK");
}

Status Transaction::commit() {
    auto s = conn_->exec("COMMIT");
    if (s) conn_ = nullptr;  // a failed COMMIT leaves the transaction open; the destructor rolls back
    return s;
}

}  // namespace quoralin::multi_device::db

#pragma once
// Our thin RAII layer over the sqlite3 C API: a connection per operation (or one lent to it),
// cached prepared statements with strict typed getters, and an immediate-transaction guard.
// Failures are values.
// The client store, the trust tables and the local account server all open their databases here.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quoralin/common/result.hpp"
#include "quoralin/store/types.hpp"

namespace quoralin::client_core::store::sql {

// The error of the last failed call on a connection, with SQLite's code name.
Error sqlite_error(sqlite3* db, int rc);
Error sqlite_error(int rc, std::string_view message);

class Connection;

class Statement {
public:
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    // Parameters are numbered from 1.
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const Uuid& id);
    Statement& bind_blob(int index, std::span<const std::uint8_t> bytes);
    Statement& bind(int index, const Bytes& bytes) { return bind_blob(index, bytes); }
    Statement& bind(int index, std::span<const std::uint8_t> bytes) { return bind_blob(index, bytes); }
    // Values above the signed 64-bit range fail at the next step.
    Statement& bind_u64(int index, std::uint64_t value);
    Statement& bind_null(int index);
    // The value of a column of another statement's current row, with its storage type.
    Statement& bind_column(int index, const Statement& from, int col);
    Statement& bind(int index, std::optional<std::int64_t> value);
    Statement& bind(int index, const std::optional<std::string>& text);

    // true: a row is ready; false: done.
    Result<bool> step();
    // Runs to completion, expecting no row.
    Status run();
    // Number of rows the last run changed.
    std::int64_t changes() const;

    // Strict getters: a value of another storage type is refused (NULL only for the optional forms).
    Result<std::int64_t> integer(int col) const;
    Result<std::optional<std::int64_t>> opt_integer(int col) const;
    Result<std::string> text(int col) const;
    // The same checks as text(), without the copy; valid until the next step or reset.
    Result<std::string_view> text_view(int col) const;
    Result<std::optional<std::string>> opt_text(int col) const;
    // The bytes of a TEXT value with no UTF-8 check, for comparing with text already checked; none
    // for any other storage type.
    std::optional<std::string_view> raw_text(int col) const;
    Result<Bytes> blob(int col) const;
    Result<std::optional<Bytes>> opt_blob(int col) const;
    Result<bool> flag(int col) const;
    Result<Uuid> uuid(int col) const;
    Result<std::uint32_t> u32(int col) const;
    // A non-negative integer.
    Result<std::uint64_t> u64(int col) const;
    bool is_null(int col) const;

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, bool* in_use);
    Error type_error(int col, const char* wanted) const;

    sqlite3_stmt* stmt_;
    bool* in_use_;  // the cache slot this statement borrows; null for an owned one
    Status bind_status_;
};

class Connection {
public:
    // Opens with read-write, create, URI names and no-mutex, on the default VFS.
    static Result<Connection> open(const std::string& path);
    // The busy timeout, then WAL, then foreign keys.
    Status configure(int busy_timeout_ms);
    Status set_busy_timeout(int busy_timeout_ms);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) = delete;
    Connection(const Connection&) = delete;
    ~Connection();

    sqlite3* raw() const { return db_; }
    // This connection for one operation: the returned one has it (open, with its cached
    // statements) until it goes, then hands it back here instead of closing it. While it is
    // lent this one is empty (raw() is null); it must stay where it is until then.
    Connection lend();
    bool lent() const { return db_ == nullptr; }
    bool lent_from(const Connection& home) const { return home_ == &home; }
    // Runs one or more statements without parameters (schema, BEGIN, COMMIT).
    Status exec(const char* sql);
    // A prepared statement from this connection's cache, reset and unbound when it is released.
    Result<Statement> prepare(std::string_view sql);
    bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
    std::int64_t changes() const { return sqlite3_changes64(db_); }
    std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    void give_back();
    struct Slot {
        sqlite3_stmt* stmt = nullptr;
        bool in_use = false;
    };
    sqlite3* db_;
    std::unordered_map<std::string, std::unique_ptr<Slot>> cache_;
    Connection* home_ = nullptr;  // of a lent connection: where it goes back
};

// BEGIN IMMEDIATE ... COMMIT; anything but a successful commit rolls back when still in a transaction.
// begin_read takes the same guard with BEGIN DEFERRED, for several reads that must agree.
class ImmediateTransaction {
public:
    static Result<ImmediateTransaction> begin(Connection& conn);
    static Result<ImmediateTransaction> begin_read(Connection& conn);
    ImmediateTransaction(ImmediateTransaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
    ImmediateTransaction(const ImmediateTransaction&) = delete;
    ~ImmediateTransaction();
    Status commit();

private:
    explicit ImmediateTransaction(Connection& conn) : conn_(&conn) {}
    Connection* conn_;
};

// Runs a prepared statement with no result rows; a small convenience for one-shot writes.
template <typename... Args>
Status run(Connection& conn, std::string_view sql, const Args&... args) {
    auto st = conn.prepare(sql);
    if (!st) return tl::unexpected(st.error());
    int i = 0;
    (st->bind(++i, args), ...);
    return st->run();
}

}  // namespace quoralin::client_core::store::sql

namespace quoralin::client_core::store {

class ClientStore;

// Opens a fresh connection to the client store for one operation: flags, busy timeout, WAL,
// foreign keys; failures carry "open client SQLite <path>".
Result<sql::Connection> connect(const ClientStore& store);

}  // namespace quoralin::client_core::store

// Early return for Result/Status values inside functions returning Result or Status.
#define QS_TRY(expr)                                              \
    do {                                                          \
        auto&& qs_try_result_ = (expr);                           \
        if (!qs_try_result_) return tl::unexpected(qs_try_result_.error()); \
    } while (0)
#define QS_CONCAT_INNER(a, b) a##b
#define QS_CONCAT(a, b) QS_CONCAT_INNER(a, b)
#define QS_ASSIGN_IMPL(tmp, lhs, expr)                        \
    auto tmp = (expr);                                        \
    if (!tmp) return tl::unexpected(std::move(tmp).error()); \
    lhs = std::move(*tmp)
#define QS_ASSIGN(lhs, expr) QS_ASSIGN_IMPL(QS_CONCAT(qs_assign_, __LINE__), lhs, expr)

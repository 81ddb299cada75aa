#pragma once
// A thin sqlite3 layer for the trust store's writes: the store keeps its own RAII layer private,
// so this opens connections with the same flags and pragmas and speaks the same error texts.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quoralin/result.hpp"
#include "quoralin/store/client_store.hpp"

namespace quoralin::multi_device::db {

// "SQLITE_BUSY (5): database is locked", the form the store's busy check recognises.
Error sqlite_error(sqlite3* db, int rc);

class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_), bind_error_(std::move(other.bind_error_)) {
        other.stmt_ = nullptr;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }

    // Parameters are numbered from 1; u64 values above the signed range fail at run time.
    Statement& bind(int index, std::int64_t value);
    Statement& bind_u64(int index, std::uint64_t value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, std::span<const std::uint8_t> blob);
    Statement& bind(int index, std::optional<std::int64_t> value);

    Result<bool> step();
    Status run();

    Result<std::int64_t> integer(int col) const;
    Result<std::uint64_t> u64(int col) const;
    Result<std::string> text(int col) const;
    Result<std::vector<std::uint8_t>> blob(int col) const;

private:
    void keep(int rc);
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    std::optional<Error> bind_error_;
};

class Connection {
public:
    // Read-write, create, URI names, no mutex; busy timeout, WAL, foreign keys.
    static Result<Connection> open(const client_core::store::ClientStore& store);
    Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection& operator=(Connection&&) = delete;
    ~Connection() { sqlite3_close(db_); }

    Status exec(const char* sql);
    Result<Statement> prepare(std::string_view sql);
    std::int64_t changes() const { return sqlite3_changes64(db_); }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

// BEGIN IMMEDIATE (or deferred, for consistent reads); rolled back unless committed.
class Transaction {
public:
    static Result<Transaction> immediate(Connection& conn) { return begin(conn, "BEGIN IMMEDIATE"); }
    static Result<Transaction> deferred(Connection& conn) { return begin(conn, "BEGIN"); }
    Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    Status commit();

private:
    static Result<Transaction> begin(Connection& conn, const char* sql);
    explicit Transaction(Connection& conn) : conn_(&conn) {}
    Connection* conn_;
};

}  // namespace quoralin::multi_device::db

#pragma once
// The server's database over the store library's SQLite layer (connection, cached statements,
// the immediate-transaction guard). Route handlers throw: a failure becomes DbError, which the
// router answers with a 500.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <quoralin/store/sqlite.hpp>

namespace quoralin::server {

struct DbError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Db;

class Stmt {
public:
    Stmt(Db& db, std::string_view sql);
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int index, std::int64_t value);
    Stmt& bind(int index, std::string_view text);
    Stmt& bind_blob(int index, const std::vector<std::uint8_t>& bytes);
    Stmt& bind_null(int index);

    // True while a row is available.
    bool step();
    // Runs to completion; for statements without rows.
    void run();

    // NULL reads as 0, "" or no bytes; any other storage type than the one asked for is a DbError.
    std::int64_t i64(int column) const;
    std::string text(int column) const;
    std::optional<std::string> opt_text(int column) const;
    std::vector<std::uint8_t> blob(int column) const;
    bool is_null(int column) const;

private:
    client_core::store::sql::Statement st_;
};

class Db {
public:
    // WAL and a busy timeout, so the invite command can write while the server runs. A new
    // database file is made owner-only before SQLite opens it; its WAL and shared-memory files
    // take the same mode.
    explicit Db(const std::filesystem::path& file);
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    void exec(std::string_view sql);
    std::int64_t last_insert_id() const { return conn_.last_insert_rowid(); }
    std::int64_t changes() const { return conn_.changes(); }
    client_core::store::sql::Connection& connection() { return conn_; }

private:
    client_core::store::sql::Connection conn_;
};

// BEGIN IMMEDIATE ... COMMIT; rolls back when destroyed uncommitted.
class Tx {
public:
    explicit Tx(Db& db);
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;
    void commit();

private:
    client_core::store::sql::ImmediateTransaction tx_;
};

// The value of a successful result; a failure is thrown as DbError with its whole chain.
template <typename T>
T db_value(Result<T> result, std::string_view what) {
    if (!result) throw DbError(std::string(what) + ": " + result.error().full());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace quoralin::server

#pragma once
// A small RAII layer over sqlite3: one connection, prepared statements with typed getters,
// and an immediate-transaction guard. Failures throw DbError; handlers turn them into 500s.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quoralin::server {

struct DbError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Db;

class Stmt {
public:
    Stmt(Db& db, std::string_view sql);
    ~Stmt();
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

    std::int64_t i64(int column) const;
    std::string text(int column) const;
    std::optional<std::string> opt_text(int column) const;
    std::vector<std::uint8_t> blob(int column) const;
    bool is_null(int column) const;

private:
    Db& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

class Db {
public:
    // WAL and a busy timeout, so the invite command can write while the server runs.
    explicit Db(const std::filesystem::path& file);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    void exec(std::string_view sql);
    std::int64_t last_insert_id() const;
    int changes() const;
    sqlite3* raw() { return db_; }
    [[noreturn]] void raise(std::string_view what) const;

private:
    sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT; rolls back when destroyed uncommitted.
class Tx {
public:
    explicit Tx(Db& db);
    ~Tx();
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;
    void commit();

private:
    Db& db_;
    bool done_ = false;
};

}  // namespace quoralin::server

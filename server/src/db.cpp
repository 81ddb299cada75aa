/*
 * Puts the server's database calls over the store library's SQLite layer and turns failures into
 * exceptions: opening, preparing, stepping, reading and committing pass through db_value, which
 * throws DbError naming the step. A Stmt is prepared on a Db, bound, stepped and then read column
 * by column. Work that must land as a whole goes between a Tx and its commit().
 */
#include "db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quoralin::server {
namespace sql = client_core::store::sql;

namespace {

sql::Connection open_database(const std::filesystem::path& file) {
    // Created here with 0600 rather than by SQLite with 0644: the WAL and shared-memory files copy
    // the database file's mode.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The mode above counts only when the file is created; an existing database keeps its own.
    if (fd < 0) throw DbError("open database " + file.string() + ": " + std::strerror(errno));
    ::close(fd);
    auto conn = db_value(sql::Connection::open(file.string()), "open database " + file.string());
    db_value(conn.configure(5000), "configure database " + file.string());
    return conn;
}

}  // namespace

Db::Db(const std::filesystem::path& file) : conn_(open_database(file)) { exec("PRAGMA synchronous=NORMAL"); }

// Copied because a string_view need not end in the null byte that a C string needs.
void Db::exec(std::string_view sql) { db_value(conn_.exec(std::string(sql).c_str()), "exec"); }

Stmt::Stmt(Db& db, std::string_view sql) : st_(db_value(db.connection().prepare(sql), "prepare")) {}

Stmt& Stmt::bind(int index, std::int64_t value) {
    st_.bind(index, value);
    return *this;
}

Stmt& Stmt::bind(int index, std::string_view text) {
    st_.bind(index, text);
    return *this;
}

Stmt& Stmt::bind_blob(int index, const std::vector<std::uint8_t>& bytes) {
    st_.bind_blob(index, bytes);
    return *this;
}

Stmt& Stmt::bind_null(int index) {
    st_.bind_null(index);
    return *this;
}

bool Stmt::step() { return db_value(st_.step(), "step"); }

void Stmt::run() {
    while (step()) {
    }
}

// NULL is caught before the typed read, so a 0 may stand for either; is_null tells them apart.
std::int64_t Stmt::i64(int column) const { return is_null(column) ? 0 : db_value(st_.integer(column), "read"); }

std::string Stmt::text(int column) const { return is_null(column) ? std::string() : db_value(st_.text(column), "read"); }

// Keeps NULL distinct from an empty string, which text() does not.
std::optional<std::string> Stmt::opt_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return text(column);
}

std::vector<std::uint8_t> Stmt::blob(int column) const {
    return is_null(column) ? std::vector<std::uint8_t>() : db_value(st_.blob(column), "read");
}

bool Stmt::is_null(int column) const { return st_.is_null(column); }

Tx::Tx(Db& db) : tx_(db_value(sql::ImmediateTransaction::begin(db.connection()), "begin")) {}

void Tx::commit() { db_value(tx_.commit(), "commit"); }

}  // namespace quoralin::server

#pragma once
// A signed-in backend over a seeded store: account, session, state key and one direct chat,
// plus a raw SQL hook to make the store fail where a test needs it.
#include <sqlite3.h>

#include <string>

#include "seeded_store.hpp"

// Failures show a QString's text rather than its bytes.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace quoralin::testing {

inline const store::Uuid kChat = uid(10);
inline const store::Uuid kPeer = uid(2);

// Runs SQL on the store's file through a connection of its own.
inline void raw_sql(const std::filesystem::path& db, const std::string& sql) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(conn);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

class SignedIn : public SeededStore {
public:
    explicit SignedIn(bool with_chat = true) {
        add_account();
        add_session();
        credentials->put_raw("default-e2ee-pickle-key", std::string(64, 'a'));
        if (with_chat) add_conversation(kChat, "Борис", 1700000000000, kPeer);
    }
    std::filesystem::path db_path() const { return data_folder() / "client.sqlite3"; }
};

}  // namespace quoralin::testing

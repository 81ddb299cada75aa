#pragma once
// Temp folders with real SQLite files, and a raw handle for looking at (or tampering with) them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quoralin/store/client_store.hpp"
#include "quoralin/store/ingest.hpp"
#include "quoralin/store/queues.hpp"
#include "quoralin/store/read_state.hpp"
#include "quoralin/store/types.hpp"

namespace quoralin::client_core::store::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A raw connection for checks: runs SQL and reads single values.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& path);
    ~RawDb();
    void exec(const std::string& sql);
    std::optional<std::string> text(const std::string& sql);  // first column of the first row, as text
    std::int64_t integer(const std::string& sql);
    std::vector<std::string> column(const std::string& sql);  // first column of every row, as text
    sqlite3* raw() { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// A fresh store in its own temp folder.
class StoreTest : public ::testing::Test {
protected:
    StoreTest();
    std::filesystem::path db_path() const { return dir_.path() / "data" / "client.sqlite3"; }
    ClientStore& store() { return *store_; }
    RawDb raw() { return RawDb(db_path()); }

    TempDir dir_;
    std::optional<ClientStore> store_;
};

Uuid id(int n);  // a fixed UUID per small number: 00000000-0000-4000-8000-0000000000nn
Uuid id_text(const char* text);
std::string sq(const Uuid& u);  // the UUID quoted for SQL in tests

// The account's device, its one peer and their conversation, as most tests name them.
inline const Uuid kMe = id(2);
inline const Uuid kPeer = id(3);
inline const Uuid kConv = id(50);

}  // namespace quoralin::client_core::store::testing

#define ASSERT_OK(expr)                                                     \
    do {                                                                    \
        auto&& ok_result_ = (expr);                                         \
        ASSERT_TRUE(ok_result_) << ok_result_.error().full();               \
    } while (0)
#define EXPECT_ERROR(expr, text)                                            \
    do {                                                                    \
        auto&& err_result_ = (expr);                                        \
        ASSERT_FALSE(err_result_);                                          \
        EXPECT_EQ(err_result_.error().message(), text);                     \
    } while (0)

namespace quoralin::client_core::store::testing {
// Queues an outbox event with a snapshot swap against whatever is stored now.
Status put_outbox(const ClientStore& store, const Uuid& client_event_id, const Uuid& conversation_id,
                  std::int64_t now_ms, std::string_view content_kind = "text", std::string_view plaintext = "hello");
CachedEvent event(std::uint64_t sequence, const Uuid& conversation, const Uuid& sender, const Uuid& client_event_id,
                  std::string_view kind = "message.olm.v1", std::string_view ciphertext = "cipher",
                  std::int64_t created_ms = 1700000000000);
}  // namespace quoralin::client_core::store::testing

namespace quoralin::client_core::store::testing {
// Stores plaintexts for cached events, swapping the snapshot against whatever is stored now.
Status decrypt(const ClientStore& store, const std::vector<DecryptedMessage>& messages);
Status set_account(const ClientStore& store, const Uuid& device);
}  // namespace quoralin::client_core::store::testing

#include <ostream>

#include "quoralin/store/conversations.hpp"
#include "quoralin/store/messages.hpp"

namespace quoralin::client_core::store {
// Readable failure output.
void PrintTo(const Uuid& id, std::ostream* os);
// The text itself, or the kind's number and its detail.
std::ostream& operator<<(std::ostream& os, const ShownText& shown);
std::ostream& operator<<(std::ostream& os, const Title& title);
void PrintTo(const ConversationRow& row, std::ostream* os);
void PrintTo(const LocalMessage& m, std::ostream* os);
void PrintTo(const NotificationEvent& e, std::ostream* os);
}  // namespace quoralin::client_core::store

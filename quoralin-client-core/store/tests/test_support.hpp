#pragma once
// Temp folders with real SQLite files, and a raw handle for looking at (or tampering with) them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quoralin/store/client_store.hpp"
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

#pragma once
// The connection step every operation starts with, and the store's small log.
#include <string_view>

#include "quoralin/store/client_store.hpp"
#include "sqlite.hpp"

namespace quoralin::client_core::store {

Error open_error_context(Error cause, const std::filesystem::path& path);

// Opens a fresh connection for one operation: flags, busy timeout, WAL, foreign keys.
Result<sql::Connection> connect(const ClientStore& store);
Result<sql::Connection> connect(const ClientStore& store, Durability durability);

void store_log(std::string_view line);

std::int64_t system_now_ms();

}  // namespace quoralin::client_core::store

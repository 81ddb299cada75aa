#pragma once
// The connection step every operation starts with, and the store's small log.
#include <string_view>

#include "quoralin/store/client_store.hpp"
#include "quoralin/store/sqlite.hpp"

namespace quoralin::client_core::store {

Error open_error_context(Error cause, const std::filesystem::path& path);

// A connection of the caller's own, never a shared one: for one held across many operations.
Result<sql::Connection> connect_own(const ClientStore& store);
// Same as connect(store), with the synchronous setting the operation asks for.
Result<sql::Connection> connect(const ClientStore& store, Durability durability);
// That setting on a connection kept for several operations, before each of them.
Status set_durability(sql::Connection& conn, Durability durability);

std::int64_t system_now_ms();

// Whether this thread shares a connection to the store that no operation has at the moment.
bool free_shared_connection(const ClientStore& store);

}  // namespace quoralin::client_core::store

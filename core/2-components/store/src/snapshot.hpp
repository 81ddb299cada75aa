#pragma once
#include "quoralin/store/account.hpp"
#include "quoralin/store/sqlite.hpp"

namespace quoralin::client_core::store {

// The compare-and-swap of the crypto snapshot, on the caller's connection inside its transaction.
Status replace_crypto_snapshot(sql::Connection& conn, const SnapshotExpectation& expected,
                               std::span<const std::uint8_t> snapshot);

// The local account's device id as text, or "" without an account (the unread rule's comparison).
inline constexpr const char* kLocalDeviceSql = "COALESCE((SELECT device_id FROM local_account WHERE singleton = 1), '')";
// The account's devices as last verified: what any of them sends is the account's own, never
// unread or announced here.
inline constexpr const char* kAccountDevicesSql = "(SELECT device_id FROM local_account_devices)";

}  // namespace quoralin::client_core::store

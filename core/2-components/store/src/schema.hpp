#pragma once
#include "quoralin/common/result.hpp"
#include "quoralin/store/sqlite.hpp"

namespace quoralin::client_core::store {

// The whole schema, every statement "IF NOT EXISTS"; runs at every start-up.
Status create_schema(sql::Connection& conn);

// One-time and idempotent upgrades, run at start-up in this order.
Status migrate_trust_checkpoint_roster_hash(sql::Connection& conn);
// Untitled conversations are marked by a code the window words; rows of earlier builds, which
// stored the worded default, are marked too.
Status migrate_default_titles_v1(sql::Connection& conn);
Status migrate_read_state_v1(sql::Connection& conn, std::int64_t now_ms);
Status migrate_summary_projection_v1(sql::Connection& conn);
// The message page's one-pass table and the triggers that keep it in step with events and plaintexts.
Status migrate_message_page_projection_v1(sql::Connection& conn);
// Earlier builds counted what the account's other devices sent as unread: counted again.
Status migrate_account_unread_v1(sql::Connection& conn);
// The call rows of the page table, newest first, without a pass over the whole history.
Status create_call_event_index(sql::Connection& conn);
// Fills the peer of direct conversations that still have none from their newest foreign event.
Status backfill_peer_devices(sql::Connection& conn);

inline constexpr const char* kReadStateMarker = "conversation_read_state_v1";
inline constexpr const char* kSummaryProjectionMarker = "conversation_summary_projection_v1";
inline constexpr const char* kMessagePageProjectionMarker = "message_page_projection_v1";
inline constexpr const char* kAccountUnreadMarker = "account_device_unread_v1";

}  // namespace quoralin::client_core::store

#pragma once
// The two inner steps of receiving, on the caller's connection inside the caller's transaction.
#include "quoralin/store/ingest.hpp"
#include "quoralin/store/sqlite.hpp"

namespace quoralin::client_core::store {

// Conversation row if missing, the cached event, its summary, and the conversation bookkeeping.
Status ingest_event(sql::Connection& conn, const CachedEvent& event);
// The same for a batch, in order: the same rows as one ingest_event per event, with each
// conversation's rows written once.
Status ingest_events(sql::Connection& conn, std::span<const CachedEvent> events);

// Writes or replaces the decrypted copy and keeps unread count and latest fields in step.
Status store_decrypted_message(sql::Connection& conn, const Uuid& client_event_id, std::string_view content_kind,
                               std::span<const std::uint8_t> plaintext);

inline constexpr const char* kOutOfRangeSequence = "server sequence does not fit the store";
inline constexpr const char* kNonCountingKindsSql = "('edit', 'delete', 'call_answer', 'call_reject', 'call_hangup')";
// No deletion by its own sender names the cached event `e`: a deleted message is nothing to
// read. A body that is not JSON names nothing.
inline constexpr const char* kNotDeletedSql =
    "NOT EXISTS (SELECT 1 FROM cached_events x JOIN decrypted_messages xd ON xd.client_event_id = x.client_event_id "
    "WHERE x.conversation_id = e.conversation_id AND x.sender_device_id = e.sender_device_id "
    "AND xd.content_kind = 'delete' AND lower(CASE WHEN json_valid(CAST(xd.plaintext AS TEXT)) "
    "THEN json_extract(CAST(xd.plaintext AS TEXT), '$.target') END) = lower(e.client_event_id))";

// Counts again the messages of others after the read pointer that are still to be read, and
// stores the count; answers it.
Result<std::int64_t> recount_unread(sql::Connection& conn, const Uuid& conversation_id);

}  // namespace quoralin::client_core::store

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

}  // namespace quoralin::client_core::store

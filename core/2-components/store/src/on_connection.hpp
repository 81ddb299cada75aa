#pragma once
// The hot operations on a connection the caller already holds: the public forms open one per call,
// and the benchmarks compare the two.
#include "quoralin/store/conversations.hpp"
#include "quoralin/store/ingest.hpp"
#include "quoralin/store/messages.hpp"
#include "quoralin/store/sqlite.hpp"

namespace quoralin::client_core::store {

Result<std::vector<ConversationRow>> list_conversation_summaries_on(sql::Connection& conn, std::size_t limit);
Result<std::vector<LocalMessage>> load_message_page_on(sql::Connection& conn, const Uuid& conversation_id,
                                                       const Uuid& local_device_id, std::size_t limit);
Result<MessagePageRefresh> refresh_message_page_on(sql::Connection& conn, const Uuid& conversation_id,
                                                   const Uuid& local_device_id, std::size_t limit,
                                                   std::vector<LocalMessage>& held, MessagePageWindow& window);
Result<std::vector<LocalMessage>> load_older_message_page_on(sql::Connection& conn, const Uuid& conversation_id,
                                                             const Uuid& local_device_id, std::int64_t before_sequence,
                                                             std::size_t limit);
// Marks the rows that the account's other devices sent, as last verified, as the account's own.
Status mark_account_messages_own(sql::Connection& conn, std::vector<LocalMessage>& page);
Result<std::uint64_t> conversation_message_count_on(sql::Connection& conn, const Uuid& conversation_id);
Result<std::vector<CallEventRow>> recent_call_events_on(sql::Connection& conn, std::size_t limit);
Result<std::vector<Uuid>> unconnected_calls_on(sql::Connection& conn);
Result<std::optional<Uuid>> conversation_peer_device_on(sql::Connection& conn, const Uuid& conversation_id);
Result<std::optional<ConversationNature>> conversation_kind_on(sql::Connection& conn, const Uuid& conversation_id);
Result<std::vector<ContactName>> direct_contact_names_on(sql::Connection& conn, const Uuid& local_device_id);
Result<SyncBatchOutcome> apply_sync_batch_on(sql::Connection& conn, std::span<const CachedEvent> events,
                                             std::string_view next_cursor);

}  // namespace quoralin::client_core::store

#pragma once
// The durable-queue rules, written once for the three queue tables.
#include <functional>

#include "quoralin/store/queues.hpp"
#include "quoralin/store/sqlite.hpp"

namespace quoralin::client_core::store {

enum class QueueTable { outbox, pending_plaintext, pending_upload };
const char* table_name(QueueTable table);

// Returns expired leases, picks due items and leases them, reading each back with `columns`
// (a SELECT list over the table) through `read_row`; all of it in one immediate transaction.
Status claim_items(const ClientStore& store, QueueTable table, std::int64_t now_ms, std::size_t limit,
                   const char* columns, const std::function<Status(const sql::Statement&, std::int64_t lease)>& read_row);

// Gives claimed items back untouched (pending, due as before, attempts and error kept) while their
// lease still holds. Returns how many were given back.
Result<std::size_t> release_claims(const ClientStore& store, QueueTable table, std::span<const QueueLease> leases);

// A permanent failure spends the item's attempts at once.
enum class Failure { retry, permanent };
Result<bool> record_queue_failure(const ClientStore& store, QueueTable table, const QueueLease& lease,
                                  std::int64_t now_ms, std::string_view error_text, Failure failure = Failure::retry);
Result<bool> defer_item(const ClientStore& store, QueueTable table, const QueueLease& lease, std::int64_t now_ms,
                        std::string_view error_text);

// Creation time for a newly queued item: strictly after the conversation's queued items.
Result<std::int64_t> next_local_created_at(sql::Connection& conn, const Uuid& conversation_id, std::int64_t now_ms);

inline constexpr std::size_t kMaxPayloadBytes = 262144;
bool payload_size_ok(std::span<const std::uint8_t> bytes);

}  // namespace quoralin::client_core::store

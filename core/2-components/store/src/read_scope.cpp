/*
 * Serves a series of reads from one connection that the scope owns. Both open functions get that
 * connection from connect_own, and each read hands it to the matching function ending in _on. The
 * connection is kept until the scope is destroyed or assigned over, and moving the scope passes it
 * on. Nothing here begins a transaction around the reads, so do not count on two calls seeing the
 * same data.
 */
#include "quoralin/store/read_scope.hpp"

#include "connect.hpp"
#include "on_connection.hpp"

namespace quoralin::client_core::store {

struct ReadScope::Held {
    sql::Connection conn;
};

ReadScope::ReadScope(std::unique_ptr<Held> held) : held_(std::move(held)) {}
// The moves and the destructor are defaulted here, after Held is complete, because unique_ptr must
// be able to delete it. A moved-from scope holds null, and its read methods must not be called.
ReadScope::ReadScope(ReadScope&&) noexcept = default;
ReadScope& ReadScope::operator=(ReadScope&&) noexcept = default;
ReadScope::~ReadScope() = default;

// Held across many reads, so never the thread's shared connection: the operations in between
// keep that one.
Result<ReadScope> ReadScope::open(const ClientStore& store) {
    QS_ASSIGN(auto conn, connect_own(store));
    return ReadScope(std::make_unique<Held>(Held{std::move(conn)}));
}

Result<ReadScope> ReadScope::open_for_paging(const ClientStore& store) {
    QS_ASSIGN(auto conn, connect_own(store));
    // A negative cache_size counts KiB instead of pages, so this asks for about 256 KiB. The
    // setting belongs to one connection and leaves others unaffected. If it fails, no scope is
    // returned.
    QS_TRY(conn.exec("PRAGMA cache_size = -256"));
    return ReadScope(std::make_unique<Held>(Held{std::move(conn)}));
}

Result<std::vector<ConversationRow>> ReadScope::list_conversation_summaries(std::size_t limit) {
    return list_conversation_summaries_on(held_->conn, limit);
}

Result<std::uint64_t> ReadScope::conversation_message_count(const Uuid& conversation_id) {
    return conversation_message_count_on(held_->conn, conversation_id);
}

Result<std::vector<LocalMessage>> ReadScope::load_message_page(const Uuid& conversation_id,
                                                                const Uuid& local_device_id, std::size_t limit) {
    return load_message_page_on(held_->conn, conversation_id, local_device_id, limit);
}

Result<MessagePageRefresh> ReadScope::refresh_message_page(const Uuid& conversation_id, const Uuid& local_device_id,
                                                           std::size_t limit, std::vector<LocalMessage>& held,
                                                           MessagePageWindow& window) {
    // The argument `held` is the caller's message list, not the member held_ that owns the
    // connection. Both it and `window` go on as non-const references, so the caller's objects may
    // change.
    return refresh_message_page_on(held_->conn, conversation_id, local_device_id, limit, held, window);
}

Result<std::vector<LocalMessage>> ReadScope::load_older_message_page(const Uuid& conversation_id,
                                                                      const Uuid& local_device_id,
                                                                      std::int64_t before_sequence, std::size_t limit) {
    return load_older_message_page_on(held_->conn, conversation_id, local_device_id, before_sequence, limit);
}

Result<std::optional<Uuid>> ReadScope::conversation_peer_device(const Uuid& conversation_id) {
    return conversation_peer_device_on(held_->conn, conversation_id);
}

Result<std::optional<ConversationNature>> ReadScope::conversation_kind(const Uuid& conversation_id) {
    return conversation_kind_on(held_->conn, conversation_id);
}

Result<std::vector<ContactName>> ReadScope::direct_contact_names(const Uuid& local_device_id) {
    return direct_contact_names_on(held_->conn, local_device_id);
}
Result<std::vector<CallEventRow>> ReadScope::recent_call_events(std::size_t limit) {
    return recent_call_events_on(held_->conn, limit);
}

Result<std::vector<Uuid>> ReadScope::unconnected_calls() { return unconnected_calls_on(held_->conn); }

}  // namespace quoralin::client_core::store

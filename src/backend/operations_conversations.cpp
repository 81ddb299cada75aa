// Conversation list and message search. The list is empty until the store is wired in.
#include "backend/backend_operations.hpp"
#include "backend/operations_common.hpp"
#include "backend/text_rules.hpp"

namespace quoralin::backend {

// Gives the interface its chat-list fields and carries out conversation and message searches. The
// row accessors ignore their index and answer empty text or 0. The searches work through shared
// backend state: they store the query first and call reload_models last, so the reload starts with
// the new values in place.
QString conversation_title_at(const ChatBackend&, int) { return {}; }
QString conversation_preview_at(const ChatBackend&, int) { return {}; }
QString conversation_id_at(const ChatBackend&, int) { return {}; }
QString conversation_peer_id_at(const ChatBackend&, int) { return {}; }
int conversation_unread_at(const ChatBackend&, int) { return 0; }
QString conversation_time_at(const ChatBackend&, int) { return {}; }

// Every index is out of range of the empty list.
void select_conversation(ChatBackend&, int) {}

void search_conversations(ChatBackend& backend, const QString& query) {
    backend.state_mut().conversation_query = query;
    reload_models(backend);
}

void open_saved_messages(ChatBackend& backend) {
    if (!has_store(backend)) return;
}

void search_messages(ChatBackend& backend, const QString& query, bool fuzzy) {
    auto& state = backend.state_mut();
    state.message_query = query;
    state.message_query_fuzzy = fuzzy;
    // The query is stored as typed, but the flag follows its trimmed form, so a query of three
    // spaces does not count as an active search.
    backend.setMessage_search_active(!trimmed_text(query).isEmpty());
    reload_models(backend);
}

void clear_message_search(ChatBackend& backend) {
    auto& state = backend.state_mut();
    state.message_query.clear();
    state.message_query_fuzzy = false;
    backend.setMessage_search_active(false);
    reload_models(backend);
}

}  // namespace quoralin::backend

/*
 * Forwards ChatBackend's conversation and search calls to functions of the same name in
 * quoralin::backend, each run through bridge_call under the method's own name. No state is kept or
 * changed in the wrappers themselves; the work happens in the functions that receive *this.
 */
#include "messages/message_operations.hpp"
#include "bridge/bridge_guard.hpp"
#include "quoralin/backend/chat_backend.hpp"

using namespace quoralin::backend;

// The full qualification is needed: inside a member function the bare name finds the member first,
// and that one does not take a backend. The name string is typed by hand, so a rename has to
// change it as well.
QString ChatBackend::conversation_title_at(int index) const {
    return bridge_call("ChatBackend::conversation_title_at", [&] { return quoralin::backend::conversation_title_at(*this, index); });
}

QString ChatBackend::conversation_preview_at(int index) const {
    return bridge_call("ChatBackend::conversation_preview_at", [&] { return quoralin::backend::conversation_preview_at(*this, index); });
}

QString ChatBackend::conversation_id_at(int index) const {
    return bridge_call("ChatBackend::conversation_id_at", [&] { return quoralin::backend::conversation_id_at(*this, index); });
}

QString ChatBackend::conversation_peer_id_at(int index) const {
    return bridge_call("ChatBackend::conversation_peer_id_at", [&] { return quoralin::backend::conversation_peer_id_at(*this, index); });
}

// The index is passed on unchecked, so negative or too large values are left to the called
// function.
int ChatBackend::conversation_unread_at(int index) const {
    return bridge_call("ChatBackend::conversation_unread_at", [&] { return quoralin::backend::conversation_unread_at(*this, index); });
}

QString ChatBackend::conversation_time_at(int index) const {
    return bridge_call("ChatBackend::conversation_time_at", [&] { return quoralin::backend::conversation_time_at(*this, index); });
}

// Returning a void expression is legal in a void function, which lets these wrappers keep the same
// shape as the getters.
void ChatBackend::select_conversation(int index) {
    return bridge_call("ChatBackend::select_conversation", [&] { return quoralin::backend::select_conversation(*this, index); });
}

void ChatBackend::search_conversations(const QString& query) {
    return bridge_call("ChatBackend::search_conversations", [&] { return quoralin::backend::search_conversations(*this, query); });
}

void ChatBackend::search_messages(const QString& query, bool fuzzy) {
    return bridge_call("ChatBackend::search_messages", [&] { return quoralin::backend::search_messages(*this, query, fuzzy); });
}

void ChatBackend::clear_message_search() {
    return bridge_call("ChatBackend::clear_message_search", [&] { return quoralin::backend::clear_message_search(*this); });
}

void ChatBackend::open_saved_messages() {
    return bridge_call("ChatBackend::open_saved_messages", [&] { return quoralin::backend::open_saved_messages(*this); });
}

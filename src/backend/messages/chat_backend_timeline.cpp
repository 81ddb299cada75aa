/*
 * Forwards the timeline calls of ChatBackend to free functions of the same names in
 * quoralin::backend, passing *this and the caller's arguments unchanged. Each body goes through
 * bridge_call, which receives the method's full name as a string and the work as a lambda, and its
 * result becomes the method's result. The lambdas capture by reference, so they must run before
 * the method returns. No state is kept here.
 */
#include "messages/message_operations.hpp"
#include "bridge/bridge_guard.hpp"
#include "quoralin/backend/chat_backend.hpp"

using namespace quoralin::backend;

void ChatBackend::save_message_position(int index, bool at_bottom, double offset) {
    // The free function has to be named with its namespace: inside a member function the bare name
    // would find the member itself first.
    return bridge_call("ChatBackend::save_message_position", [&] { return quoralin::backend::save_message_position(*this, index, at_bottom, offset); });
}

double ChatBackend::restore_message_offset() const {
    return bridge_call("ChatBackend::restore_message_offset", [&] { return quoralin::backend::restore_message_offset(*this); });
}

QString ChatBackend::load_conversation_draft(const QString& id) const {
    return bridge_call("ChatBackend::load_conversation_draft", [&] { return quoralin::backend::load_conversation_draft(*this, id); });
}

bool ChatBackend::draft_save_failed() const {
    return bridge_call("ChatBackend::draft_save_failed", [&] { return quoralin::backend::draft_save_failed(*this); });
}

bool ChatBackend::save_conversation_draft(const QString& id, const QString& value) {
    return bridge_call("ChatBackend::save_conversation_draft", [&] { return quoralin::backend::save_conversation_draft(*this, id, value); });
}

void ChatBackend::mark_selected_read_through(const QString& event_id, bool at_tail) {
    return bridge_call("ChatBackend::mark_selected_read_through", [&] { return quoralin::backend::mark_selected_read_through(*this, event_id, at_tail); });
}

void ChatBackend::load_older_messages() {
    return bridge_call("ChatBackend::load_older_messages", [&] { return quoralin::backend::load_older_messages(*this); });
}

void ChatBackend::read_older_messages_ahead() {
    return bridge_call("ChatBackend::read_older_messages_ahead", [&] { return quoralin::backend::read_older_messages_ahead(*this); });
}

int ChatBackend::restore_message_index() const {
    return bridge_call("ChatBackend::restore_message_index", [&] { return quoralin::backend::restore_message_index(*this); });
}

/*
 * Forwards sending, editing, deleting and retrying messages through bridge_call to the functions
 * of the same name. Sends and edits return a bool to the caller, while delete and retry return
 * nothing, so their outcome has to be seen in the backend.
 */
#include "messages/message_operations.hpp"
#include "bridge/bridge_guard.hpp"
#include "quoralin/backend/chat_backend.hpp"

using namespace quoralin::backend;

bool ChatBackend::send_message(const QString& text) {
    return bridge_call("ChatBackend::send_message", [&] { return quoralin::backend::send_message(*this, text); });
}

bool ChatBackend::send_reply(const QString& target_event_id, const QString& text) {
    return bridge_call("ChatBackend::send_reply", [&] { return quoralin::backend::send_reply(*this, target_event_id, text); });
}

// Addresses the message by its row at the time of the call; edit_message_by_id names it by id,
// which does not shift when rows are added or removed.
bool ChatBackend::edit_message(int index, const QString& text) {
    return bridge_call("ChatBackend::edit_message", [&] { return quoralin::backend::edit_message(*this, index, text); });
}

bool ChatBackend::edit_message_by_id(const QString& event_id, const QString& text) {
    return bridge_call("ChatBackend::edit_message_by_id", [&] { return quoralin::backend::edit_message_by_id(*this, event_id, text); });
}

void ChatBackend::delete_message_by_id(const QString& event_id) {
    return bridge_call("ChatBackend::delete_message_by_id", [&] { return quoralin::backend::delete_message_by_id(*this, event_id); });
}

void ChatBackend::retry_message_by_id(const QString& event_id) {
    return bridge_call("ChatBackend::retry_message_by_id", [&] { return quoralin::backend::retry_message_by_id(*this, event_id); });
}

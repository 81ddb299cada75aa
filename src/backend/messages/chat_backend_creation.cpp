/*
 * Forwards renaming and creating conversations to the functions of the same name, through
 * bridge_call.
 */
#include "messages/message_operations.hpp"
#include "bridge/bridge_guard.hpp"
#include "quoralin/backend/chat_backend.hpp"

using namespace quoralin::backend;

// Takes no index: the called function has to find the selected conversation through the backend it
// is given.
void ChatBackend::rename_selected_conversation(const QString& title) {
    return bridge_call("ChatBackend::rename_selected_conversation",
                       [&] { return quoralin::backend::rename_selected_conversation(*this, title); });
}

void ChatBackend::create_direct(const QString& peer_device_id, const QString& title) {
    return bridge_call("ChatBackend::create_direct",
                       [&] { return quoralin::backend::create_direct(*this, peer_device_id, title); });
}

// The member ids travel as one string, which is passed on whole; no splitting or checking is done
// here.
void ChatBackend::create_group(const QString& member_device_ids, const QString& title) {
    return bridge_call("ChatBackend::create_group",
                       [&] { return quoralin::backend::create_group(*this, member_device_ids, title); });
}

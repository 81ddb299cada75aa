/*
 * Exposes window visibility, sync start, server check and activation as ChatBackend methods, each
 * running its free function inside bridge_call under the method's own name.
 */
#include "session/session_operations.hpp"
#include "bridge/bridge_guard.hpp"
#include "quoralin/backend/chat_backend.hpp"

using namespace quoralin::backend;

// The name is qualified because the unqualified one would find this member instead of the free
// function.
void ChatBackend::set_app_visible(bool visible) {
    return bridge_call("ChatBackend::set_app_visible", [&] { return quoralin::backend::set_app_visible(*this, visible); });
}

void ChatBackend::start_sync() {
    return bridge_call("ChatBackend::start_sync", [&] { return quoralin::backend::start_sync(*this); });
}

void ChatBackend::check_server() {
    return bridge_call("ChatBackend::check_server", [&] { return quoralin::backend::check_server(*this); });
}

void ChatBackend::activate(const QString& invite, const QString& display_name) {
    return bridge_call("ChatBackend::activate", [&] { return quoralin::backend::activate(*this, invite, display_name); });
}

/*
 * Exposes the presence refresh as a ChatBackend method by running the free function inside
 * bridge_call.
 */
#include "presence/presence.hpp"
#include "bridge/bridge_guard.hpp"
#include "quoralin/backend/chat_backend.hpp"

using namespace quoralin::backend;

void ChatBackend::refresh_presence() {
    return bridge_call("ChatBackend::refresh_presence", [&] { return quoralin::backend::refresh_presence(*this); });
}

#pragma once
// What the operations share while the store, the service client and the workers are not yet
// wired into the state.
#include "backend/chat_backend.hpp"

namespace quoralin::backend {

// The local store is not opened yet, so every operation takes its no-store path.
inline bool has_store(const ChatBackend&) { return false; }

// Rebuilding the lists needs the store; without one a reload changes nothing.
inline void reload_models(ChatBackend& backend) {
    if (!has_store(backend)) return;
}

}  // namespace quoralin::backend

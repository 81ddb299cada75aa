#pragma once
// What the operations share.
#include "backend/chat_backend.hpp"
#include "backend/model_reload.hpp"

namespace quoralin::backend {

inline bool has_store(const ChatBackend& backend) { return backend.state().store.has_value(); }

}  // namespace quoralin::backend

#pragma once
// What the operations share.
#include "quoralin/backend/chat_backend.hpp"
#include "quoralin/backend/model_reload.hpp"

namespace quoralin::backend {

inline bool has_store(const ChatBackend& backend) { return backend.state().store.has_value(); }

}  // namespace quoralin::backend

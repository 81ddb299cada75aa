/*
 * Builds a new ChatBackendState on the heap and hands its ownership to the caller.
 */
#include "backend/chat_backend_state.hpp"

namespace quoralin::backend {

std::unique_ptr<ChatBackendState> create_chat_backend_state() { return std::make_unique<ChatBackendState>(); }

}  // namespace quoralin::backend

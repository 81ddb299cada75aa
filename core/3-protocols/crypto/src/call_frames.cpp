/*
 * Passes one clock reading on to create_call_key_at, or 0 when now_ms holds no function.
 */
#include "quoralin/crypto/call_frames.hpp"

namespace quoralin::crypto {

CallOfferContent create_call_key(const records::Uuid& conversation_id, const std::function<std::int64_t()>& now_ms) {
    return create_call_key_at(conversation_id, now_ms ? now_ms() : 0);
}

}  // namespace quoralin::crypto

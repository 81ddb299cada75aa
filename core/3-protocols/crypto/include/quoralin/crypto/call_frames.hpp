#pragma once
// The per-call key on a given clock. The key's other maker, the frames' authenticated data and
// the sealing of call-signalling frames are call_crypto's, shared with the call stack.
#include <cstdint>
#include <functional>

#include <quoralin/call_crypto/call_keys.hpp>
#include <quoralin/records/calls.hpp>
#include <quoralin/records/uuid.hpp>

#include "quoralin/crypto/secure.hpp"

namespace quoralin::crypto {

using records::CallOfferContent;

// Milliseconds since the epoch; tests pass their own clock (0 stands for a clock before 1970).
CallOfferContent create_call_key(const records::Uuid& conversation_id, const std::function<std::int64_t()>& now_ms);

}  // namespace quoralin::crypto

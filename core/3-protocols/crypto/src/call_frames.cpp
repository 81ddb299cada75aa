#include "quoralin/crypto/call_frames.hpp"

#include <array>
#include <limits>

#include <quoralin/records/encoding.hpp>

namespace quoralin::crypto {

CallOfferContent create_call_key(const records::Uuid& conversation_id, const std::function<std::int64_t()>& now_ms) {
    std::int64_t now = now_ms ? now_ms() : 0;
    if (now < 0) now = 0;
    std::array<std::uint8_t, 32> key{};
    random_fill(key);
    CallOfferContent c;
    c.version = 1;
    c.call_id = records::Uuid::random_v4();
    c.conversation_id = conversation_id;
    c.key = records::base64_encode_unpadded(key);
    wipe(key.data(), key.size());
    c.issued_at_ms = now;
    c.expires_at_ms = now > std::numeric_limits<std::int64_t>::max() - 60000 ? std::numeric_limits<std::int64_t>::max()
                                                                             : now + 60000;
    return c;
}

}  // namespace quoralin::crypto

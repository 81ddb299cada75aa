#pragma once
// The per-call key and the sealing of call-signalling frames relayed by the server: a frame is
// the 8-byte big-endian sequence number, then the XChaCha20-Poly1305 ciphertext and tag.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include <quoralin/records/calls.hpp>
#include <quoralin/records/uuid.hpp>

#include "quoralin/crypto/secure.hpp"
#include "quoralin/common/result.hpp"

namespace quoralin::crypto {

using records::CallOfferContent;

struct CallFrameAad {
    std::uint8_t version = 1;
    records::Uuid call_id;
    records::Uuid conversation_id;
    records::Uuid sender_device_id;
    std::uint64_t sequence = 0;
};

struct OpenedCallFrame {
    std::uint64_t sequence = 0;
    Bytes plaintext;
};

// Milliseconds since the epoch; tests pass their own clock (0 stands for a clock before 1970).
CallOfferContent create_call_key(const records::Uuid& conversation_id);
CallOfferContent create_call_key(const records::Uuid& conversation_id, const std::function<std::int64_t()>& now_ms);

Bytes call_frame_aad(const CallFrameAad& aad);
Result<Bytes> encrypt_call_frame(const CallOfferContent& key, const records::Uuid& sender_device_id,
                                 std::uint64_t sequence, std::span<const std::uint8_t> plaintext);
Result<OpenedCallFrame> decrypt_call_frame(const CallOfferContent& key, const records::Uuid& sender_device_id,
                                           std::span<const std::uint8_t> frame);

}  // namespace quoralin::crypto

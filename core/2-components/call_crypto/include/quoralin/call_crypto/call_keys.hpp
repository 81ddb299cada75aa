#pragma once
// Call keys and the sealing of call-signalling frames. Each call has its own 32-byte key that
// travels to the callee inside the end-to-end encrypted call offer; every signalling frame is
// then sealed with XChaCha20-Poly1305 under it, so the relay routes frames it cannot read or
// alter. A frame is the sequence number (8 bytes, big-endian), the ciphertext and the tag.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <quoralin/records/calls.hpp>
#include <quoralin/common/result.hpp>

namespace quoralin::crypto::inline call_crypto {

inline constexpr std::size_t kCallFrameOverhead = 24;   // sequence and tag
inline constexpr std::size_t kMinCallPlaintext = 2;
inline constexpr std::size_t kMaxCallPlaintext = 32768;

// A fresh key record for the conversation: version 1, a random call id, 32 random key bytes in
// unpadded standard base64, issued now and expiring 60 s later.
records::CallOfferContent create_call_key(const records::Uuid& conversation_id);
// The same at a given wall-clock time; before the epoch counts as 0.
records::CallOfferContent create_call_key(const records::Uuid& conversation_id,
                                          std::chrono::system_clock::time_point now);
// The same issued at `now_ms` milliseconds since the epoch (below 0 counts as 0); the expiry
// stops at the largest time instead of overflowing.
records::CallOfferContent create_call_key_at(const records::Uuid& conversation_id, std::int64_t now_ms);

struct CallFrameAad {
    std::uint8_t version = 1;
    records::Uuid call_id;
    records::Uuid conversation_id;
    records::Uuid sender_device_id;
    std::uint64_t sequence = 0;
};

// The authenticated data of one frame: compact JSON with the five keys in this order.
std::string call_frame_aad(const CallFrameAad& aad);

// Seals an even-length plaintext of 2 to 32768 bytes sent by `sender_device_id`.
Result<std::vector<std::uint8_t>> encrypt_call_frame(const records::CallOfferContent& key,
                                                     const records::Uuid& sender_device_id, std::uint64_t sequence,
                                                     std::span<const std::uint8_t> plaintext);

struct OpenedCallFrame {
    std::uint64_t sequence = 0;
    std::vector<std::uint8_t> plaintext;
};

// Opens a frame that `sender_device_id` sealed. Sequence numbers are not checked against
// earlier ones: frames may come in any order or twice.
Result<OpenedCallFrame> decrypt_call_frame(const records::CallOfferContent& key, const records::Uuid& sender_device_id,
                                           std::span<const std::uint8_t> frame);

}  // namespace quoralin::crypto::inline call_crypto

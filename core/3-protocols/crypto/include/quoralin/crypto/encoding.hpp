#pragma once
// Key texts: standard base64, written unpadded, read with optional padding. The other text
// forms (base64url, hex) are the records library's.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <quoralin/records/encoding.hpp>

#include "quoralin/crypto/secure.hpp"
#include "quoralin/common/result.hpp"

namespace quoralin::crypto {

using Key32 = std::array<std::uint8_t, 32>;
using Signature64 = std::array<std::uint8_t, 64>;

// Standard alphabet, no padding.
std::string key_text(std::span<const std::uint8_t> bytes);

// Standard alphabet with optional padding; trailing bits must be zero.
Result<Bytes> decode_standard_base64(std::string_view text);

// A public-key text: 43 or 44 characters decoding to exactly 32 bytes.
Result<Key32> parse_curve25519_key(std::string_view text);
// The same, and the key must be a valid Ed25519 point.
Result<Key32> parse_ed25519_key(std::string_view text);
// A signature text decoding to exactly 64 bytes.
Result<Signature64> parse_signature(std::string_view text);

}  // namespace quoralin::crypto

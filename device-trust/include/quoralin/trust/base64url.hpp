#pragma once
// Strict unpadded base64url (RFC 4648 URL-safe alphabet) for the binary fields of server records.
#include <string>
#include <string_view>

#include "quoralin/result.hpp"
#include "quoralin/trust/bytes.hpp"

namespace quoralin::device_trust {

std::string encode_base64url(ByteView bytes);
// Refuses padding, characters outside the alphabet, an impossible length and non-zero unused bits.
Result<Bytes> decode_base64url(std::string_view text);

}  // namespace quoralin::device_trust

namespace quoralin::multi_device {

// Exactly `expected_length` bytes in canonical encoding: "invalid unpadded base64url" over the
// decoder's error, or "non-canonical binary field".
Result<device_trust::Bytes> decode_base64url_field(std::string_view text, std::size_t expected_length);
Result<device_trust::Hash32> decode_hash32(std::string_view text);

}  // namespace quoralin::multi_device

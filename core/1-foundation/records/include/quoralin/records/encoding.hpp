#pragma once
// Text forms of binary values: standard base64 (padded and unpadded), unpadded base64url and
// lower-case hexadecimal. Decoders are strict: wrong alphabet, wrong padding and stray trailing
// bits are refused, so every accepted text is the one canonical text of its bytes.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quoralin/common/result.hpp>

namespace quoralin::records {

using Bytes = std::vector<std::uint8_t>;

std::string base64_encode_padded(std::span<const std::uint8_t> bytes);    // "+/" with '='
std::string base64_encode_unpadded(std::span<const std::uint8_t> bytes);  // "+/" without '='
std::string base64url_encode(std::span<const std::uint8_t> bytes);        // "-_" without '='

// Padded standard base64: length a multiple of 4, '=' only at the end.
Result<Bytes> base64_decode_padded(std::string_view text);
// Unpadded standard base64: a text carrying '=' is refused.
Result<Bytes> base64_decode_unpadded(std::string_view text);
// Unpadded base64url: "invalid unpadded base64url" for a bad alphabet, padding or length;
// "non-canonical binary field" when unused trailing bits are not zero.
Result<Bytes> base64url_decode(std::string_view text);
// Base64url that must give exactly n bytes ("base64url value has invalid length").
Result<Bytes> base64url_decode_exact(std::string_view text, std::size_t n);

std::string hex_encode(std::span<const std::uint8_t> bytes);  // lower case
Result<Bytes> hex_decode(std::string_view text);              // either case, even length

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace quoralin::records

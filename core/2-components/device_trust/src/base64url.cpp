/*
 * Turns base64url text into binary of an exact length, accepting only the one spelling that the
 * encoder itself would produce.
 */
#include "quoralin/device_trust/base64url.hpp"

#include <algorithm>

namespace quoralin::device_trust {

Result<device_trust::Bytes> decode_base64url_field(std::string_view text, std::size_t expected_length) {
    auto bytes = records::base64url_decode(text);
    if (!bytes) return fail(std::move(bytes.error()).context("invalid unpadded base64url"));
    // Re-encoding catches text that decodes but is spelled differently, such as spare bits set in
    // the last character, so one value has one text.
    if (bytes->size() != expected_length || records::base64url_encode(*bytes) != text)
        return fail("non-canonical binary field");
    return bytes;
}

Result<device_trust::Hash32> decode_hash32(std::string_view text) {
    auto bytes = decode_base64url_field(text, 32);
    if (!bytes) return fail(std::move(bytes.error()));
    if (bytes->size() != 32) return fail("invalid binary field length");
    device_trust::Hash32 out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

}  // namespace quoralin::device_trust

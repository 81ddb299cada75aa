/*
 * Converts between raw key or signature bytes and base64 text. Parsing decodes first and then
 * checks the decoded length, so the result is a fixed-size array or an error. Output carries no
 * padding, while input may come with or without it.
 */
#include "quoralin/crypto/encoding.hpp"

#include <sodium.h>

#include <algorithm>

namespace quoralin::crypto {
namespace {

template <std::size_t N>
Result<std::array<std::uint8_t, N>> fixed(std::string_view text, std::string_view what) {
    auto bytes = decode_standard_base64(text);
    if (!bytes) return fail(std::move(bytes.error()).context(std::string(what)));
    if (bytes->size() != N) return fail(std::string(what) + " has the wrong length");
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

}  // namespace

std::string key_text(std::span<const std::uint8_t> bytes) { return records::base64_encode_unpadded(bytes); }

Result<Bytes> decode_standard_base64(std::string_view text) {
    // A single '=' anywhere picks the padded decoder.
    if (text.find('=') != std::string_view::npos) return records::base64_decode_padded(text);
    return records::base64_decode_unpadded(text);
}

Result<Key32> parse_curve25519_key(std::string_view text) {
    // 32 bytes make ten full groups (40 characters) plus 3 for the last two bytes: 43, or 44 with
    // one '='.
    if (text.size() != 43 && text.size() != 44) return fail("public key text must be 43 or 44 characters");
    return fixed<32>(text, "public key");
}

Result<Key32> parse_ed25519_key(std::string_view text) {
    auto key = parse_curve25519_key(text);
    if (!key) return key;
    // sodium_init returns 1 when already initialised, so only a negative result is a failure.
    if (sodium_init() < 0 || crypto_core_ed25519_is_valid_point(key->data()) != 1)
        return fail("Ed25519 key is not a valid curve point");
    return key;
}

Result<Signature64> parse_signature(std::string_view text) { return fixed<64>(text, "signature"); }

}  // namespace quoralin::crypto

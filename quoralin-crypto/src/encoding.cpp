/*
 * Converts keys, signatures and other bytes to and from base64 and hex text through libsodium. The
 * key and signature parsers go through the standard decoder, which strips padding, and then a
 * shared length check. Decoding accepts one spelling of the unpadded text, so equal bytes have
 * equal text.
 */
#include "quoralin/crypto/encoding.hpp"

#include <sodium.h>

namespace quoralin::crypto {
namespace {

std::string encode(std::span<const std::uint8_t> bytes, int variant) {
    // The length from libsodium counts the NUL: 32 bytes need 43 characters without padding, so 44
    // are allocated and 43 kept.
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// libsodium refuses characters outside the variant's alphabet and padding in the unpadded variants.
Result<Bytes> decode(std::string_view text, int variant) {
    // Four characters give three bytes, and the extra 3 cover rounding: 43 characters get 35 bytes
    // of room for 32.
    Bytes out(text.size() * 3 / 4 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end, variant) != 0 ||
        end != text.data() + text.size())
        return fail("invalid base64 text");
    out.resize(len);
    // libsodium 1.0.18 ignores unused low bits; only the canonical text of the bytes is accepted.
    if (encode(out, variant) != text) return fail("invalid base64 text: non-zero trailing bits");
    // Reached only by canonical text: "AB" decodes to one zero byte, which encodes as "AA", so
    // "AB" was refused above.
    return out;
}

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

std::string key_text(std::span<const std::uint8_t> bytes) {
    return encode(bytes, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
}

Result<Bytes> decode_standard_base64(std::string_view text) {
    // Padding is optional: drop it and decode as unpadded, but only as much as the length needs.
    std::size_t pad = 0;
    while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
    // "AA==" becomes "AA", while "AA=" is refused here. In "A===" only two signs are dropped, and
    // the decoder refuses the one left over.
    if (pad != 0 && text.size() % 4 != 0) return fail("invalid base64 padding");
    return decode(text.substr(0, text.size() - pad), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
}

Result<Key32> parse_curve25519_key(std::string_view text) {
    // 32 bytes take 43 characters, or 44 with one "=". An unpadded text of 44 decodes to 33 bytes
    // and fails the length check in fixed.
    if (text.size() != 43 && text.size() != 44) return fail("public key text must be 43 or 44 characters");
    return fixed<32>(text, "public key");
}

Result<Key32> parse_ed25519_key(std::string_view text) {
    auto key = parse_curve25519_key(text);
    if (!key) return key;
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0 || crypto_core_ed25519_is_valid_point(key->data()) != 1)
        return fail("Ed25519 key is not a valid curve point");
    return key;
}

Result<Signature64> parse_signature(std::string_view text) { return fixed<64>(text, "signature"); }

std::string base64url(std::span<const std::uint8_t> bytes) {
    return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

Result<Bytes> decode_base64url(std::string_view text) {
    return decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        // High half first: 0xa5 gives "a5".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace quoralin::crypto

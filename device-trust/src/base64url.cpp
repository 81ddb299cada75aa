/*
 * Converts bytes to unpadded URL-safe base64 and back, and adds two stricter readers on top. The
 * decoder tests for padding and an impossible length before it looks at single characters. Both
 * field readers go through it, so malformed text and a wrong decoded size give different errors.
 * Nothing is kept between calls.
 */
#include "quoralin/trust/base64url.hpp"

#include <algorithm>

namespace quoralin::device_trust {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

}  // namespace

std::string encode_base64url(ByteView bytes) {
    std::string out;
    // Rounds up to the exact length: 1 byte gives (4 + 2) / 3 = 2 characters, 2 bytes give 3 and 3
    // bytes give 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 0x3f]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t(bytes[i]) << 16;
        out.push_back(kAlphabet[(v >> 18) & 0x3f]);
        out.push_back(kAlphabet[(v >> 12) & 0x3f]);
    } else if (rest == 2) {
        const std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8;
        out.push_back(kAlphabet[(v >> 18) & 0x3f]);
        out.push_back(kAlphabet[(v >> 12) & 0x3f]);
        out.push_back(kAlphabet[(v >> 6) & 0x3f]);
    }
    return out;
}

Result<Bytes> decode_base64url(std::string_view text) {
    if (text.find('=') != std::string_view::npos) return fail("padding is not allowed");
    // One leftover character holds 6 bits, too few for a byte, so no input encodes to such a
    // length.
    if (text.size() % 4 == 1) return fail("invalid base64url length");
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int v = value_of(text[i]);
        if (v < 0) return fail("invalid base64url character at offset " + std::to_string(i));
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        // Between rounds 0 to 6 bits wait in acc. For "TQ" the values 19 and 16 make 1232 in 12
        // bits; 1232 >> 4 = 77 is pushed and four zero bits remain.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            // Drops the bits already written, which keeps acc from overflowing and leaves just the
            // unused bits for the check after the loop.
            acc &= (1u << bits) - 1;
        }
    }
    // "TR" leaves a 1 here. Without this test it would decode to 77, just as "TQ" does.
    if (acc != 0) return fail("non-zero trailing bits");
    return out;
}

}  // namespace quoralin::device_trust

namespace quoralin::multi_device {

Result<device_trust::Bytes> decode_base64url_field(std::string_view text, std::size_t expected_length) {
    auto bytes = device_trust::decode_base64url(text);
    if (!bytes) return fail(std::move(bytes.error()).context("invalid unpadded base64url"));
    // Encoding the result again must give back the same text, so each value has one accepted
    // spelling.
    if (bytes->size() != expected_length || device_trust::encode_base64url(*bytes) != text)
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

}  // namespace quoralin::multi_device

/*
 * Converts bytes to and from base64, base64url and hexadecimal text. The base64 encoders pick an
 * alphabet and a padding rule for one shared loop; the decoders pick a lookup table for another
 * and turn its fault code into an error message. Decoding is strict: whitespace, misplaced padding
 * and leftover bits are refused, so a byte string has one accepted spelling in a given base64
 * variant. The tables are built from the encoders' own alphabet strings, which keeps both
 * directions in step.
 */
#include <quoralin/records/encoding.hpp>

#include <array>

#include <quoralin/common/hex.hpp>

namespace quoralin::records {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::array<std::int8_t, 256> make_table(const char* alphabet) {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    // The cast to unsigned char keeps the index in 0..255 even where char is signed; the decoder
    // indexes the same way.
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

const std::array<std::int8_t, 256> kStdTable = make_table(kStd);
const std::array<std::int8_t, 256> kUrlTable = make_table(kUrl);

std::string encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
    std::string out;
    // This is the padded length, e.g. 4 for 1 byte and 8 for 4 bytes, so it is also enough for
    // unpadded output.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t v = static_cast<std::uint32_t>(in[i]) << 16 | static_cast<std::uint32_t>(in[i + 1]) << 8 | in[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = in.size() - i;
    // One byte gives 8 bits, spread over two characters with four zero bits at the end: 0x4D
    // becomes 19 and 16, "TQ", or "TQ==" with padding.
    if (rest == 1) {
        std::uint32_t v = static_cast<std::uint32_t>(in[i]) << 16;
        out += alphabet[v >> 18];
        out += alphabet[v >> 12 & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t v = static_cast<std::uint32_t>(in[i]) << 16 | static_cast<std::uint32_t>(in[i + 1]) << 8;
        out += alphabet[v >> 18];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        if (pad) out += '=';
    }
    return out;
}

// alphabet also covers an impossible length; trailing_bits means the characters were valid but the
// last one carries unused bits that are not zero.
enum class DecodeFault { none, alphabet, trailing_bits };

// Decodes an unpadded text; the length must not leave a single character over.
DecodeFault decode_unpadded(std::string_view text, const std::array<std::int8_t, 256>& table, Bytes& out) {
    // A lone extra character holds 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return DecodeFault::alphabet;
    out.clear();
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = table[static_cast<unsigned char>(c)];
        if (v < 0) return DecodeFault::alphabet;
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            // Keeps just the bits not yet written out, so acc cannot overflow and its final value
            // is exactly the unused tail.
            acc &= (1u << bits) - 1;
        }
    }
    // "QQ" leaves four zero bits after the byte 65 and is accepted; "QR" yields the same byte but
    // leaves 1, so it is refused.
    if (acc != 0) return DecodeFault::trailing_bits;
    return DecodeFault::none;
}

}  // namespace

std::string base64_encode_padded(std::span<const std::uint8_t> b) { return encode(b, kStd, true); }
std::string base64_encode_unpadded(std::span<const std::uint8_t> b) { return encode(b, kStd, false); }
std::string base64url_encode(std::span<const std::uint8_t> b) { return encode(b, kUrl, false); }

Result<Bytes> base64_decode_padded(std::string_view text) {
    if (text.size() % 4 != 0) return fail("invalid padded base64");
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') ++pad;
    // Counts at most two '=' characters. Any other '=' stays in the text passed on and fails
    // there, since it is in neither alphabet: "A===" is cut to "A=" and refused.
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
    Bytes out;
    switch (decode_unpadded(text.substr(0, text.size() - pad), kStdTable, out)) {
    case DecodeFault::none: return out;
    case DecodeFault::alphabet: return fail("invalid padded base64");
    case DecodeFault::trailing_bits: return fail("non-canonical base64");
    }
    return fail("invalid padded base64");
}

Result<Bytes> base64_decode_unpadded(std::string_view text) {
    Bytes out;
    switch (decode_unpadded(text, kStdTable, out)) {
    case DecodeFault::none: return out;
    case DecodeFault::alphabet: return fail("invalid unpadded base64");
    case DecodeFault::trailing_bits: return fail("non-canonical base64");
    }
    return fail("invalid unpadded base64");
}

Result<Bytes> base64url_decode(std::string_view text) {
    Bytes out;
    switch (decode_unpadded(text, kUrlTable, out)) {
    case DecodeFault::none: return out;
    case DecodeFault::alphabet: return fail("invalid unpadded base64url");
    case DecodeFault::trailing_bits: return fail("non-canonical binary field");
    }
    return fail("invalid unpadded base64url");
}

Result<Bytes> base64url_decode_exact(std::string_view text, std::size_t n) {
    auto out = base64url_decode(text);
    if (!out) return out;
    if (out->size() != n) return fail("base64url value has invalid length");
    return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 15];
    }
    return out;
}

Result<Bytes> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return fail("invalid hexadecimal text");
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = val(text[2 * i]), lo = val(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return fail("invalid hexadecimal text");
        // Both digits are known to be 0..15 here, so "4f" gives 4 << 4 | 15 = 79.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace quoralin::records

/*
 * Packs a link's origin, account id, link id and capability into text a person can type on another
 * device, and reads that text back. Writing lays the fields out as bytes, turns them into Base32
 * and splits the result into hyphenated groups behind a prefix. Reading undoes those steps, checks
 * lengths and padding on the way, then runs the writer on the parsed fields and compares, so one
 * link has one accepted spelling apart from hyphens and the letter case of the body.
 */
#include "quoralin/multi_device/link_code.hpp"

#include <algorithm>
#include <optional>

#include "quoralin/device_trust/origin.hpp"

namespace quoralin::multi_device {
namespace {

constexpr std::string_view kPrefix = "VE1-";
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// 2 bytes of version, 2 of origin length, 16 for each of the two ids and 32 of capability: 4 + 32
// + 32 = 68.
constexpr std::size_t kFixedSize = 68;  // everything but the origin

// Crockford's reading: O is 0, I and L are 1, U is nothing.
std::optional<std::uint8_t> base32_value(char c) {
    if (c == 'O') return 0;
    if (c == 'I' || c == 'L') return 1;
    const auto at = kAlphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    return static_cast<std::uint8_t>(at);
}

// Emits five bits at a time, highest first, and fills the last character with zero bits on the
// right. The single byte 0xFF gives 11111 (Z) and then 111 widened to 11100, which is 28 (W).
std::string encode_base32(device_trust::ByteView bytes) {
    std::string out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (auto b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += kAlphabet[(buffer >> bits) & 31];
        }
    }
    if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
    return out;
}

std::string without_hyphens(std::string_view text, bool upper) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '-') continue;
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        out += c;
    }
    return out;
}

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + extra, so that index must lie inside the text
        // before the loop reads it.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Smallest code point each length may encode, which refuses overlong forms: C0 AF decodes
        // to 0x2F, below the 0x80 a two-byte sequence must reach.
        const std::uint32_t min[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

Result<std::string> encode_manual_link_code(std::string_view origin, const device_trust::Uuid& account_id,
                                            const device_trust::Uuid& link_id, const device_trust::Key32& capability) {
    if (auto canonical = device_trust::check_canonical_origin(origin); !canonical)
        return fail(device_trust::to_error(canonical.error()));
    // The length travels in two bytes, so 65535 is the largest that survives the cast below.
    if (origin.size() >= 65536) return fail("manual link origin is too long");
    device_trust::ByteWriter w(kFixedSize + origin.size());
    w.u16be(1).u16be(static_cast<std::uint16_t>(origin.size())).bytes(device_trust::as_bytes(origin));
    w.bytes(account_id).bytes(link_id).bytes(capability);
    const std::string base32 = encode_base32(w.take());
    std::string out(kPrefix);
    for (std::size_t i = 0; i < base32.size(); i += 4) {
        if (i > 0) out += '-';
        out += base32.substr(i, 4);
    }
    return out;
}

Result<ManualLinkCode> parse_manual_link_code(std::string_view text) {
    if (text.size() <= 3 || !text.starts_with(kPrefix)) return fail("unsupported manual link code version");
    const std::string body = without_hyphens(text.substr(kPrefix.size()), true);

    device_trust::Bytes bytes;
    bytes.reserve(body.size() * 5 / 8 + 1);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : body) {
        const auto value = base32_value(c);
        if (!value) return fail("invalid Crockford Base32 character");
        // At most 7 bits wait here before 5 more arrive, so 16 bits are enough; the cast to one
        // byte below drops bits already emitted.
        buffer = ((buffer << 5) | *value) & 0xFFFF;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>(buffer >> bits));
        }
    }
    const bool padding_clear = (buffer & ((1u << bits) - 1)) == 0;
    if (bytes.size() < kFixedSize || !padding_clear) return fail("manual link code has invalid length or padding");

    device_trust::ByteReader r(bytes);
    if (r.u16be() != 1) return fail("unsupported manual link protocol version");
    const std::size_t origin_size = r.u16be();
    // With the size exact, the take below asks only for bytes that are present.
    if (bytes.size() != origin_size + kFixedSize) return fail("manual link code has invalid length");
    auto origin_bytes = r.take(origin_size);
    ManualLinkCode code;
    code.origin.assign(reinterpret_cast<const char*>(origin_bytes->data()), origin_bytes->size());
    if (!valid_utf8(code.origin)) return fail("manual link origin is not UTF-8");
    if (auto canonical = device_trust::check_canonical_origin(code.origin); !canonical)
        return fail(device_trust::to_error(canonical.error()));
    code.account_id = r.uuid();
    code.link_id = r.uuid();
    if (r.remaining() != 32) return fail("manual link capability has invalid length");
    code.capability = r.fixed<32>();

    // Only the writer's own text is accepted: no O/I/L stand-ins, no stray bits.
    auto written = encode_manual_link_code(code.origin, code.account_id, code.link_id, code.capability);
    if (!written) return fail(std::move(written.error()));
    // Hyphens and lower case in the body are forgiven, but an O typed for zero decodes as 0 above
    // and still differs from the 0 the writer produces, so it is refused.
    if (without_hyphens(text, true) != without_hyphens(*written, false)) return fail("manual link code is not canonical");
    return code;
}

}  // namespace quoralin::multi_device

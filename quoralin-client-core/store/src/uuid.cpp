/*
 * Parses, writes, generates and hashes 16-byte UUIDs. Parsing tries the hyphenated form first and
 * gives everything else to a slower path that also takes 32 plain digits, braces or the urn:uuid:
 * prefix and explains what is wrong. Both paths read digits through one table and so accept either
 * letter case, while text() writes lowercase with hyphens, which the fast path reads back.
 */
#include "quoralin/store/uuid.hpp"

#include <sodium.h>

#include <optional>

namespace quoralin::client_core::store {
namespace {

// Gives the value of a hex digit, or -1 for any other byte. It has 256 entries so that every
// unsigned char is a valid index.
constexpr std::array<signed char, 256> kHex = [] {
    std::array<signed char, 256> t{};
    for (auto& v : t) v = -1;
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<signed char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<signed char>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<signed char>(c - 'A' + 10);
    return t;
}();

// Plain char may be signed, and without the cast a byte of 0x80 or more would become a negative
// index.
int hex_value(char c) { return kHex[static_cast<unsigned char>(c)]; }

// The stored 8-4-4-4-12 form without error strings or per-digit branching; none sends the
// text to the general parser, which also words the error.
std::optional<Uuid> parse_hyphenated(std::string_view t) {
    if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
    // Where each byte's two digits start; the steps of three jump over the hyphens at 8, 13, 18
    // and 23.
    static constexpr std::size_t kPairs[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t k = 0; k < 16; ++k) {
        const int hi = hex_value(t[kPairs[k]]), lo = hex_value(t[kPairs[k] + 1]);
        // -1 has its sign bit set, so the OR is negative when either digit is bad.
        if ((hi | lo) < 0) return std::nullopt;
        bytes[k] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return Uuid(bytes);
}

}  // namespace

Result<Uuid> Uuid::parse(std::string_view text) {
    if (auto fast = parse_hyphenated(text)) return *fast;
    std::string_view body = text;
    if (text.size() == 38) {
        if (text.front() != '{' || text.back() != '}') return fail("invalid UUID: expected braces around 36 characters");
        body = text.substr(1, 36);
    } else if (text.size() == 45) {
        if (text.substr(0, 9) != "urn:uuid:") return fail("invalid UUID: expected the prefix urn:uuid:");
        body = text.substr(9);
    } else if (text.size() != 32 && text.size() != 36) {
        return fail("invalid UUID length " + std::to_string(text.size()) + ": expected 32, 36, 38 or 45 characters");
    }
    const bool hyphenated = body.size() == 36;
    std::array<std::uint8_t, 16> bytes{};
    std::size_t digit = 0;
    // Positions in the errors count from 1 within body, after any braces or prefix have been
    // removed.
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (c != '-') return fail("invalid UUID: expected '-' at position " + std::to_string(i + 1));
            continue;
        }
        int v = hex_value(c);
        if (v < 0) return fail("invalid UUID character '" + std::string(1, c) + "' at position " + std::to_string(i + 1));
        // digit counts hex digits only, so hyphens do not shift the bytes. An even digit fills the
        // high half and an odd one the low half: 'a' then '7' gives 0xa0, then 0xa7.
        bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | (digit % 2 ? v : v << 4));
        ++digit;
    }
    return Uuid(bytes);
}

Uuid Uuid::random_v4() {
    std::array<std::uint8_t, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    // Sets the version to 4 and, in byte 8, the top two bits to 10, so the third group starts with
    // 4 and the fourth with 8, 9, a or b. The other 122 bits stay random.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    return Uuid(bytes);
}

std::string Uuid::text() const {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes_[i] >> 4];
        out += digits[bytes_[i] & 0x0f];
    }
    return out;
}

// Mixes in the bytes one at a time, so their order affects the result; the unsigned multiplication
// wraps by design of the language.
std::size_t UuidHash::operator()(const Uuid& id) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (auto b : id.bytes()) h = (h ^ b) * 1099511628211ull;
    return h;
}

}  // namespace quoralin::client_core::store

#include "quoralin/store/uuid.hpp"

#include <sodium.h>

namespace quoralin::client_core::store {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Result<Uuid> Uuid::parse(std::string_view text) {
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
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (c != '-') return fail("invalid UUID: expected '-' at position " + std::to_string(i + 1));
            continue;
        }
        int v = hex_value(c);
        if (v < 0) return fail("invalid UUID character '" + std::string(1, c) + "' at position " + std::to_string(i + 1));
        bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | (digit % 2 ? v : v << 4));
        ++digit;
    }
    return Uuid(bytes);
}

Uuid Uuid::random_v4() {
    std::array<std::uint8_t, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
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

std::size_t UuidHash::operator()(const Uuid& id) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (auto b : id.bytes()) h = (h ^ b) * 1099511628211ull;
    return h;
}

}  // namespace quoralin::client_core::store

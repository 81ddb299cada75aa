/*
 * Turns bytes into lower-case hex and back, writes length-prefixed labels and reads fixed-width
 * integers. The integer reads go through take, which moves the shared position and sets the shared
 * failure flag. After one short read, later reads fail too, even if they would fit.
 */
#include "quoralin/trust/bytes.hpp"

#include <cstdlib>
#include <cstdio>

namespace quoralin::device_trust {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string to_hex(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

// Takes both letter cases. An empty text gives empty bytes, while an odd length or one bad digit
// gives no result at all.
std::optional<Bytes> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_value(hex[i]);
        int lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

ByteWriter& ByteWriter::label(std::string_view text) {
    if (text.size() > 0xffff) {
        std::fputs("protocol labels fit u16\n", stderr);
        std::abort();
    }
    // The length goes in front of the text, so a label cannot run into the data after it.
    u16be(static_cast<std::uint16_t>(text.size()));
    return bytes(as_bytes(text));
}

std::optional<ByteView> ByteReader::take(std::size_t n) {
    // Comparing n with what is left, instead of adding it to pos_, cannot wrap for a huge n. A
    // refused read leaves pos_ unmoved.
    if (failed_ || data_.size() - pos_ < n) {
        failed_ = true;
        return std::nullopt;
    }
    ByteView out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
}

std::uint64_t ByteReader::be(std::size_t width) {
    auto view = take(width);
    // A failed read gives 0, which looks the same as a stored zero.
    if (!view) return 0;
    std::uint64_t v = 0;
    for (auto b : *view) v = v << 8 | b;
    return v;
}

std::uint64_t ByteReader::le(std::size_t width) {
    auto view = take(width);
    if (!view) return 0;
    std::uint64_t v = 0;
    // Goes from the last byte to the first: 34 12 gives 0x12, then 0x1234.
    for (std::size_t i = width; i-- > 0;) v = v << 8 | (*view)[i];
    return v;
}

}  // namespace quoralin::device_trust

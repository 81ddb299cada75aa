/*
 * Writes length-prefixed labels and reads fixed-width fields from a byte view, with a failure flag
 * that sticks after the first short read.
 */
#include "quoralin/device_trust/bytes.hpp"

#include <cstdlib>
#include <cstdio>

namespace quoralin::device_trust {

ByteWriter& ByteWriter::label(std::string_view text) {
    if (text.size() > 0xffff) {
        std::fputs("protocol labels fit u16\n", stderr);
        std::abort();
    }
    u16be(static_cast<std::uint16_t>(text.size()));
    return bytes(as_bytes(text));
}

std::optional<ByteView> ByteReader::take(std::size_t n) {
    // Subtracting avoids the wrap that pos_ + n could have for a huge n.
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
    // Zero is also a valid field value, so a short read shows only in the failure flag.
    if (!view) return 0;
    std::uint64_t v = 0;
    for (auto b : *view) v = v << 8 | b;
    return v;
}

std::uint64_t ByteReader::le(std::size_t width) {
    auto view = take(width);
    if (!view) return 0;
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;) v = v << 8 | (*view)[i];
    return v;
}

}  // namespace quoralin::device_trust

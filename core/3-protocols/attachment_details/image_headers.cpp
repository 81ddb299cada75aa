#include "quoralin/attachment_details/image_headers.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace quoralin::attachment_details {
namespace {

std::uint32_t be16(std::span<const std::uint8_t> b, std::size_t at) { return std::uint32_t(b[at]) << 8 | b[at + 1]; }
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }
std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) { return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8; }
std::uint32_t le24(std::span<const std::uint8_t> b, std::size_t at) { return le16(b, at) | std::uint32_t(b[at + 2]) << 16; }

bool has_text(std::span<const std::uint8_t> b, std::size_t at, std::string_view text) {
    return b.size() >= at + text.size() &&
           std::equal(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char c, std::uint8_t v) { return static_cast<std::uint8_t>(c) == v; });
}

// Start-of-frame codes; C4 (Huffman tables), C8 (reserved) and CC (arithmetic coding) are not.
bool is_frame_marker(std::uint8_t c) {
    return c >= 0xC0 && c <= 0xCF && c != 0xC4 && c != 0xC8 && c != 0xCC;
}

}  // namespace

std::optional<Dimensions> png_dimensions(std::span<const std::uint8_t> b) {
    static constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (b.size() < 24 || !std::equal(kSignature.begin(), kSignature.end(), b.begin())) return std::nullopt;
    if (!has_text(b, 12, "IHDR")) return std::nullopt;
    return Dimensions{be32(b, 16), be32(b, 20)};
}

std::optional<Dimensions> jpeg_dimensions(std::span<const std::uint8_t> b) {
    const std::size_t n = b.size();
    if (n < 6 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
    std::size_t p = 2;
    for (;;) {
        if (p >= n) return std::nullopt;
        std::size_t q = p;
        while (q < n && b[q] == 0xFF) ++q;  // fill bytes
        if (q >= n) return std::nullopt;
        // Whatever byte stands here is taken as the marker code, FF before it or not.
        const std::uint8_t code = b[q];
        if (code == 0xD8 || code == 0xD9) {
            p = q + 1;  // no segment follows
        } else {
            if (code == 0xDA) return std::nullopt;  // scan data before any frame header
            if (q + 2 >= n) return std::nullopt;
            const std::uint32_t length = be16(b, q + 1);
            if (length < 2) return std::nullopt;
            const std::size_t end = q + 1 + length;
            if (end > n) return std::nullopt;
            if (is_frame_marker(code)) {
                if (length < 7) return std::nullopt;
                // Length, one byte of sample precision, then height and width.
                return Dimensions{be16(b, q + 6), be16(b, q + 4)};
            }
            p = end;
        }
        if (n < p + 4) return std::nullopt;
    }
}

std::optional<Dimensions> webp_dimensions(std::span<const std::uint8_t> b) {
    if (b.size() < 30 || !has_text(b, 0, "RIFF") || !has_text(b, 8, "WEBP") || !has_text(b, 12, "VP8"))
        return std::nullopt;
    switch (b[15]) {
    case ' ':  // lossy: key frame start code, then 14-bit sizes under 2 bits of scale
        if (b[23] != 0x9D || b[24] != 0x01 || b[25] != 0x2A) return std::nullopt;
        return Dimensions{le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
    case 'L': {  // lossless: signature byte, then two 14-bit sizes minus one
        if (b[20] != 0x2F) return std::nullopt;
        const std::uint32_t width = 1 + (le16(b, 21) & 0x3FFF);
        const std::uint32_t height = 1 + (b[22] >> 6) + std::uint32_t(b[23]) * 4 + (b[24] & 0x0F) * 1024u;
        return Dimensions{width, height};
    }
    case 'X':  // extended: 24-bit canvas sizes minus one
        return Dimensions{1 + le24(b, 24), 1 + le24(b, 27)};
    default:
        return std::nullopt;
    }
}

}  // namespace quoralin::attachment_details

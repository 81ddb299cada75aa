/*
 * Builds PNG, JPEG and WebP headers byte by byte for the tests, with the sizes placed where the
 * readers expect them. The small append and put helpers grow a byte vector, and the format
 * builders are made from them. JPEG pieces come without the start marker, so a test joins them
 * behind its own FF D8; the PNG and WebP builders give a whole header.
 */
#pragma once
// Hand-built image headers: only the bytes the readers look at are meaningful.
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace quoralin::testing {

using ByteVec = std::vector<std::uint8_t>;

// Takes ints and keeps the low 8 bits of each, so computed values need no cast at the call.
inline ByteVec bytes(std::initializer_list<int> values) {
    ByteVec out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}
inline void append(ByteVec& to, const ByteVec& more) { to.insert(to.end(), more.begin(), more.end()); }
inline void append(ByteVec& to, std::string_view text) { to.insert(to.end(), text.begin(), text.end()); }
inline void put_be32(ByteVec& to, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) to.push_back(static_cast<std::uint8_t>(v >> s));
}

// A chunk name of four characters keeps the width at offset 16 and the height at 20. The data
// length of 13 is the two sizes plus the five bytes at the end.
inline ByteVec png_header(std::uint32_t w, std::uint32_t h, std::string_view chunk = "IHDR") {
    ByteVec b = bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13});
    append(b, chunk);
    put_be32(b, w);
    put_be32(b, h);
    append(b, bytes({8, 2, 0, 0, 0}));
    return b;
}

// SOF0 segment of length 17 for three components.
inline ByteVec jpeg_frame(std::uint16_t w, std::uint16_t h, int code = 0xC0) {
    return bytes({0xFF, code, 0x00, 0x11, 0x08, h >> 8, h & 0xFF, w >> 8, w & 0xFF, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
}
// A segment of any code with `payload` bytes after its length field.
inline ByteVec jpeg_segment(int code, std::size_t payload) {
    // The length field counts its own two bytes: a payload of 65 is written as 67.
    const std::size_t length = payload + 2;
    ByteVec b = bytes({0xFF, code, int(length >> 8), int(length & 0xFF)});
    b.resize(b.size() + payload, 0x11);
    return b;
}

// The caller's bytes start at offset 20, and zeros fill up to the 30 bytes the reader requires.
inline ByteVec webp_header(std::string_view chunk, const ByteVec& after_chunk_size) {
    ByteVec b;
    append(b, "RIFF");
    append(b, bytes({0x40, 0, 0, 0}));
    append(b, "WEBP");
    append(b, chunk);
    append(b, bytes({0x20, 0, 0, 0}));
    append(b, after_chunk_size);
    while (b.size() < 30) b.push_back(0);
    return b;
}
inline ByteVec webp_vp8x(std::uint32_t w, std::uint32_t h) {
    // Sizes are stored minus one, so 4096 becomes 4095, bytes FF 0F 00; both must be at least 1.
    const std::uint32_t wm = w - 1, hm = h - 1;
    return webp_header("VP8X", bytes({0x10, 0, 0, 0, int(wm & 0xFF), int(wm >> 8 & 0xFF), int(wm >> 16),
                                      int(hm & 0xFF), int(hm >> 8 & 0xFF), int(hm >> 16)}));
}

}  // namespace quoralin::testing

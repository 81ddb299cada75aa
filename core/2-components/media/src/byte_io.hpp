/*
 * Moves 16- and 32-bit integers to and from network order one byte at a time, so host endianness
 * and alignment do not matter. The put functions append; set_u16 overwrites two bytes already in
 * the vector, so a field can be filled in after what follows it.
 */
#pragma once
// Big-endian reads and writes of the packet formats. Callers check the lengths first.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quoralin::media {

inline std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

inline std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
    // Widened before the shift: a byte promotes to signed int, which cannot hold 0x80 shifted by
    // 24.
    return (static_cast<std::uint32_t>(b[at]) << 24) | (static_cast<std::uint32_t>(b[at + 1]) << 16) |
           (static_cast<std::uint32_t>(b[at + 2]) << 8) | b[at + 3];
}

inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline void set_u16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v >> 8);
    out[at + 1] = static_cast<std::uint8_t>(v);
}

}  // namespace quoralin::media

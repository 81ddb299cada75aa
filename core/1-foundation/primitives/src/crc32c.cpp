/*
 * Computes CRC-32C one byte at a time from a 256-entry table built at compile time.
 */
#include "quoralin/primitives/crc32c.hpp"

#include <array>

namespace quoralin::primitives {
namespace {

struct Crc32cTable {
    std::array<std::uint32_t, 256> entries{};
    constexpr Crc32cTable() {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            entries[i] = c;
        }
    }
};
constexpr Crc32cTable kCrcTable;

}  // namespace

std::uint32_t crc32c_extend(std::uint32_t crc, ByteView data) {
    // Undoes the final complement to get the running register back. A crc of 0 becomes 0xFFFFFFFF,
    // the initial value, which is why crc32c() extends from 0.
    std::uint32_t c = ~crc;
    for (auto b : data) c = kCrcTable.entries[(c ^ b) & 0xff] ^ (c >> 8);
    return ~c;
}

std::uint32_t crc32c(ByteView data) { return crc32c_extend(0, data); }

}  // namespace quoralin::primitives

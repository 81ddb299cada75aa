#pragma once
// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78, initial 0xFFFFFFFF, final complement).
#include <cstdint>

#include "quoralin/primitives/bytes.hpp"

namespace quoralin::primitives {

std::uint32_t crc32c(ByteView data);
// Continues a finished CRC-32C of a prefix over more bytes: crc32c_extend(crc32c(a), b) == crc32c(a ++ b).
std::uint32_t crc32c_extend(std::uint32_t crc, ByteView data);

}  // namespace quoralin::primitives

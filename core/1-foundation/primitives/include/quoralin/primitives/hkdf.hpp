#pragma once
// HKDF-SHA256 (RFC 5869).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "quoralin/primitives/bytes.hpp"

namespace quoralin::primitives {

// An empty salt means HashLen zero bytes, as the RFC says.
Digest32 hkdf_sha256_extract(ByteView salt, ByteView ikm);
// Nullopt when length exceeds 255 * 32 or the PRK is shorter than 32 bytes.
std::optional<std::vector<std::uint8_t>> hkdf_sha256_expand(ByteView prk, ByteView info, std::size_t length);
std::optional<std::vector<std::uint8_t>> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info,
                                                      std::size_t length);

}  // namespace quoralin::primitives

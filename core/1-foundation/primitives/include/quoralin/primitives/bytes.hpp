#pragma once
#include <array>
#include <cstdint>
#include <span>

namespace quoralin::primitives {

using ByteView = std::span<const std::uint8_t>;
using Digest32 = std::array<std::uint8_t, 32>;

}  // namespace quoralin::primitives

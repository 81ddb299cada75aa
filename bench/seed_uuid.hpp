#pragma once
// Fixed ids for the data folders and stores the benchmarks seed.
#include <array>
#include <cstdint>

#include <quoralin/store/types.hpp>

namespace quoralin::bench {

// A valid version-4 UUID whose last three bytes hold n, so seeded rows are easy to tell apart.
inline client_core::store::Uuid seed_uuid(int n) {
    std::array<std::uint8_t, 16> b{};
    b[6] = 0x40;
    b[8] = 0x80;
    b[13] = static_cast<std::uint8_t>(n >> 16);
    b[14] = static_cast<std::uint8_t>(n >> 8);
    b[15] = static_cast<std::uint8_t>(n);
    return client_core::store::Uuid(b);
}

}  // namespace quoralin::bench

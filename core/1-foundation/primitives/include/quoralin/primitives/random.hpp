#pragma once
// Random bytes and wiping, from libsodium.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quoralin::primitives {

// Initialises libsodium once; safe to call from any thread. Aborts when it cannot start,
// since nothing random or constant-time can be trusted then.
void ensure_sodium();

void random_bytes(std::span<std::uint8_t> out);
// Uniform in [0, upper_bound), without modulo bias; upper_bound > 0.
std::uint32_t random_uniform(std::uint32_t upper_bound);
std::uint32_t random_u32();

void secure_wipe(std::span<std::uint8_t> data);

template <std::size_t N>
void secure_wipe(std::array<std::uint8_t, N>& data) {
    secure_wipe(std::span<std::uint8_t>(data));
}

}  // namespace quoralin::primitives

/*
 * Wraps libsodium's random generator and its memory wipe. The functions that draw random values
 * call ensure_sodium() first, so their callers need no set-up step.
 */
#include "quoralin/primitives/random.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace quoralin::primitives {

void ensure_sodium() {
    // sodium_init is itself idempotent and thread-safe; the static only avoids repeated calls.
    static const bool ready = [] { return sodium_init() >= 0; }();
    if (!ready) {
        std::fputs("libsodium failed to initialise\n", stderr);
        std::abort();
    }
}

void random_bytes(std::span<std::uint8_t> out) {
    ensure_sodium();
    randombytes_buf(out.data(), out.size());
}

std::uint32_t random_uniform(std::uint32_t upper_bound) {
    ensure_sodium();
    return randombytes_uniform(upper_bound);
}

std::uint32_t random_u32() {
    ensure_sodium();
    return randombytes_random();
}

// sodium_memzero is used because a compiler may drop a plain memset on memory that is not read
// again.
void secure_wipe(std::span<std::uint8_t> data) { sodium_memzero(data.data(), data.size()); }

}  // namespace quoralin::primitives

/*
 * Derives keys in two steps: extract condenses the input into a 32-byte PRK with HMAC, and expand
 * chains HMAC blocks from it until enough output exists. Intermediate secrets are wiped before
 * returning, while the output is left to the caller.
 */
#include "quoralin/primitives/hkdf.hpp"

#include <sodium.h>

#include <algorithm>

#include "quoralin/primitives/sha256.hpp"

namespace quoralin::primitives {

Digest32 hkdf_sha256_extract(ByteView salt, ByteView ikm) {
    static const std::array<std::uint8_t, 32> zero_salt{};
    return hmac_sha256(salt.empty() ? ByteView(zero_salt) : salt, ikm);
}

std::optional<std::vector<std::uint8_t>> hkdf_sha256_expand(ByteView prk, ByteView info, std::size_t length) {
    constexpr std::size_t hash_len = 32;
    if (length > 255 * hash_len || prk.size() < hash_len) return std::nullopt;
    std::vector<std::uint8_t> okm;
    okm.reserve(length);
    Digest32 block{};
    std::size_t block_len = 0;
    // The counter is one byte and starts at 1. The length limit allows 255 blocks, so it cannot
    // wrap to 0 while a block is still needed.
    for (std::uint8_t counter = 1; okm.size() < length; ++counter) {
        crypto_auth_hmacsha256_state state;
        crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
        // Adds nothing in the first round, when block_len is 0; later rounds feed in the previous
        // block.
        crypto_auth_hmacsha256_update(&state, block.data(), block_len);
        crypto_auth_hmacsha256_update(&state, info.data(), info.size());
        crypto_auth_hmacsha256_update(&state, &counter, 1);
        crypto_auth_hmacsha256_final(&state, block.data());
        sodium_memzero(&state, sizeof state);
        block_len = hash_len;
        // The last block may be cut: a length of 42 takes 32 bytes, then 10.
        std::size_t take = std::min(hash_len, length - okm.size());
        okm.insert(okm.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
    }
    sodium_memzero(block.data(), block.size());
    return okm;
}

std::optional<std::vector<std::uint8_t>> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info,
                                                      std::size_t length) {
    Digest32 prk = hkdf_sha256_extract(salt, ikm);
    auto out = hkdf_sha256_expand(prk, info, length);
    sodium_memzero(prk.data(), prk.size());
    return out;
}

}  // namespace quoralin::primitives

/*
 * Wraps libsodium for SHA-256, HMAC, HKDF, random bytes and wiping, and adds a CRC-32C driven by a
 * table built at compile time. HMAC states and the intermediate HKDF key are wiped after use,
 * while returned digests and key material are the caller's to wipe. Of these functions only
 * random_bytes initialises libsodium by itself.
 */
#include "quoralin/device_trust/crypto_util.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quoralin::crypto_util {
namespace {

static_assert(sizeof(crypto_hash_sha256_state) <= 128, "SHA-256 state buffer too small");

// The assertion above makes sure the libsodium state fits into the 128 bytes; its alignment has to
// come from the buffer's own declaration.
crypto_hash_sha256_state* as_state(std::array<std::uint8_t, 128>& buffer) {
    return reinterpret_cast<crypto_hash_sha256_state*>(buffer.data());
}

struct Crc32cTable {
    std::array<std::uint32_t, 256> entries{};
    constexpr Crc32cTable() {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            // Bits leave at the low end, and the polynomial is XORed in whenever a 1 drops out.
            // Entry 128 shifts down to 1 in seven rounds and becomes 0x82F63B78 in the eighth.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            entries[i] = c;
        }
    }
};
constexpr Crc32cTable kCrcTable;

}  // namespace

void ensure_sodium() {
    // sodium_init is itself idempotent and thread-safe; the static only avoids repeated calls.
    static const bool ready = [] { return sodium_init() >= 0; }();
    if (!ready) {
        std::fputs("libsodium failed to initialise\n", stderr);
        std::abort();
    }
}

Sha256::Sha256() { crypto_hash_sha256_init(as_state(state_)); }
Sha256::~Sha256() { sodium_memzero(state_.data(), state_.size()); }

Sha256& Sha256::update(ByteView data) {
    crypto_hash_sha256_update(as_state(state_), data.data(), data.size());
    return *this;
}

// Ends the hash: after the final call the state can take no more data.
Digest32 Sha256::finish() {
    Digest32 out{};
    crypto_hash_sha256_final(as_state(state_), out.data());
    return out;
}

Digest32 sha256(ByteView data) {
    Digest32 out{};
    crypto_hash_sha256(out.data(), data.data(), data.size());
    return out;
}

Digest32 hmac_sha256(ByteView key, ByteView message) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, message.data(), message.size());
    Digest32 out{};
    crypto_auth_hmacsha256_final(&state, out.data());
    sodium_memzero(&state, sizeof state);
    return out;
}

Digest32 hkdf_sha256_extract(ByteView salt, ByteView ikm) {
    static const std::array<std::uint8_t, 32> zero_salt{};
    return hmac_sha256(salt.empty() ? ByteView(zero_salt) : salt, ikm);
}

std::optional<std::vector<std::uint8_t>> hkdf_sha256_expand(ByteView prk, ByteView info, std::size_t length) {
    constexpr std::size_t hash_len = 32;
    // A single byte numbers the blocks from 1 to 255, so 255 * 32 = 8160 bytes is the most that
    // can be made.
    if (length > 255 * hash_len || prk.size() < hash_len) return std::nullopt;
    std::vector<std::uint8_t> okm;
    okm.reserve(length);
    Digest32 block{};
    std::size_t block_len = 0;
    for (std::uint8_t counter = 1; okm.size() < length; ++counter) {
        crypto_auth_hmacsha256_state state;
        crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
        // Each block is chained to the one before. In the first round block_len is 0, so nothing
        // is hashed in its place. For 40 bytes the first round gives 32 and the second 8.
        crypto_auth_hmacsha256_update(&state, block.data(), block_len);
        crypto_auth_hmacsha256_update(&state, info.data(), info.size());
        crypto_auth_hmacsha256_update(&state, &counter, 1);
        crypto_auth_hmacsha256_final(&state, block.data());
        sodium_memzero(&state, sizeof state);
        block_len = hash_len;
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

std::uint32_t crc32c_extend(std::uint32_t crc, ByteView data) {
    // Undoing the final inversion restores the running state, so a checksum can be continued:
    // extending the CRC of one piece by the next gives the CRC of both joined, and 0 starts
    // afresh.
    std::uint32_t c = ~crc;
    for (auto b : data) c = kCrcTable.entries[(c ^ b) & 0xff] ^ (c >> 8);
    return ~c;
}

std::uint32_t crc32c(ByteView data) { return crc32c_extend(0, data); }

void random_bytes(std::span<std::uint8_t> out) {
    ensure_sodium();
    randombytes_buf(out.data(), out.size());
}

void secure_wipe(std::span<std::uint8_t> data) { sodium_memzero(data.data(), data.size()); }

}  // namespace quoralin::crypto_util

#pragma once
// Small primitives shared beyond the trust protocol: SHA-256, HKDF-SHA256 (RFC 5869), CRC-32C,
// random bytes and wiping. SHA-256, HMAC and random come from libsodium.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quoralin::crypto_util {

using ByteView = std::span<const std::uint8_t>;
using Digest32 = std::array<std::uint8_t, 32>;

// Initialises libsodium once; safe to call from any thread. Aborts when it cannot start,
// since nothing random or constant-time can be trusted then.
void ensure_sodium();

Digest32 sha256(ByteView data);

// Incremental SHA-256, for hashing parts without joining them first.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    Sha256& update(ByteView data);
    Digest32 finish();

private:
    alignas(16) std::array<std::uint8_t, 128> state_{};
};

// HMAC-SHA256 with a key of any length.
Digest32 hmac_sha256(ByteView key, ByteView message);

// RFC 5869 extract; an empty salt means HashLen zero bytes, as the RFC says.
Digest32 hkdf_sha256_extract(ByteView salt, ByteView ikm);
// RFC 5869 expand; nullopt when length exceeds 255 * 32 or the PRK is shorter than 32 bytes.
std::optional<std::vector<std::uint8_t>> hkdf_sha256_expand(ByteView prk, ByteView info, std::size_t length);
std::optional<std::vector<std::uint8_t>> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info,
                                                      std::size_t length);

// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78, initial 0xFFFFFFFF, final complement).
std::uint32_t crc32c(ByteView data);
// Continues a finished CRC-32C of a prefix over more bytes: crc32c_extend(crc32c(a), b) == crc32c(a ++ b).
std::uint32_t crc32c_extend(std::uint32_t crc, ByteView data);

void random_bytes(std::span<std::uint8_t> out);
void secure_wipe(std::span<std::uint8_t> data);

template <std::size_t N>
void secure_wipe(std::array<std::uint8_t, N>& data) {
    secure_wipe(std::span<std::uint8_t>(data));
}

}  // namespace quoralin::crypto_util

#pragma once
// Noise_XX_25519_ChaChaPoly_SHA256 over libsodium: the handshake state machine for both roles
// and the transport cipher states it splits into. Synchronous and allocation-light; every
// failure is an error value.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quoralin/common/result.hpp"

namespace quoralin::noise {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::size_t kMaxMessage = 65535;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kKeySize = 32;

// The one protocol this framework speaks; any other name is refused.
Status check_protocol_name(std::string_view name);

// One direction of a transport (or the handshake's key): ChaCha20-Poly1305 IETF with the
// 64-bit little-endian counter nonce. Keys are wiped on destruction.
class CipherState {
public:
    CipherState() = default;
    CipherState(const CipherState&) = delete;
    CipherState& operator=(const CipherState&) = delete;
    CipherState(CipherState&& other) noexcept;
    CipherState& operator=(CipherState&& other) noexcept;
    ~CipherState();

    void initialize_key(const Key32& key);
    bool has_key() const { return has_key_; }
    std::uint64_t nonce() const { return nonce_; }

    // Without a key both pass the text through. A failed decryption leaves the nonce as it was.
    Result<Bytes> encrypt_with_ad(ByteView ad, ByteView plaintext);
    Result<Bytes> decrypt_with_ad(ByteView ad, ByteView ciphertext);

private:
    Key32 key_{};
    bool has_key_ = false;
    std::uint64_t nonce_ = 0;
};

enum class Role { initiator, responder };

// Keys a test hands in instead of drawing them (the public test vectors need fixed ephemerals).
struct HandshakeKeys {
    Key32 static_private{};
    std::optional<Key32> ephemeral_private;  // none: drawn from the system's random source
};

struct TransportPair {
    CipherState send;
    CipherState receive;
};

// XX: -> e;  <- e, ee, s, es;  -> s, se. Each side alternates write and read in that order.
// A read that fails (a bad tag, a short message, a payload larger than the caller's buffer)
// leaves the state failed: every later call is refused.
class HandshakeState {
public:
    static Result<HandshakeState> create(std::string_view protocol_name, Role role, ByteView prologue,
                                         const HandshakeKeys& keys);
    HandshakeState(HandshakeState&&) noexcept = default;
    HandshakeState& operator=(HandshakeState&&) noexcept = default;
    ~HandshakeState();

    Result<Bytes> write_message(ByteView payload);
    // The payload must fit into `payload_capacity` bytes.
    Result<Bytes> read_message(ByteView message, std::size_t payload_capacity = kMaxMessage);

    bool finished() const { return step_ == 3; }
    bool failed() const { return failed_; }
    // h: valid at any time, final once the handshake is finished.
    const Key32& handshake_hash() const { return h_; }
    const std::optional<Key32>& remote_static() const { return rs_; }
    // Only after the last message; the state cannot be used for anything afterwards.
    Result<TransportPair> split();

private:
    HandshakeState() = default;
    void mix_hash(ByteView data);
    Status mix_key(ByteView ikm);
    Result<Bytes> encrypt_and_hash(ByteView plaintext);
    Result<Bytes> decrypt_and_hash(ByteView ciphertext);
    Status dh_mix(const Key32& private_key, const Key32& public_key);
    bool my_turn_to_write() const;

    Role role_ = Role::initiator;
    int step_ = 0;  // messages done, 0..3
    bool failed_ = false;
    bool split_done_ = false;
    Key32 ck_{};
    Key32 h_{};
    CipherState cipher_;
    Key32 s_{};
    Key32 s_pub_{};
    Key32 e_{};
    Key32 e_pub_{};
    std::optional<Key32> fixed_e_;
    std::optional<Key32> re_;
    std::optional<Key32> rs_;
};

// X25519 public key of a private key.
Key32 public_key_of(const Key32& private_key);

}  // namespace quoralin::noise

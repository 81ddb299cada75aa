#pragma once
// Fixed-size records of device linking: the delivery key bundle, the two Noise hellos,
// the link transcript and the Noise prologue.
#include <cstdint>

#include "quoralin/device_trust/bytes.hpp"
#include "quoralin/device_trust/error.hpp"

namespace quoralin::device_trust {

inline constexpr std::size_t kBundleSize = 114;
inline constexpr std::size_t kIssuerHelloSize = 171;
inline constexpr std::size_t kTargetHelloSize = 99;
inline constexpr std::size_t kLinkTranscriptSize = 282;
inline constexpr std::size_t kNoisePrologueSize = 104;

// The public identity of one device.
struct DeliveryKeyBundle {
    Uuid device_id{};
    Key32 signing_key{};   // Ed25519
    Key32 olm_key{};       // Curve25519 Olm identity key
    Key32 fallback_key{};  // Curve25519 Olm fallback key

    friend bool operator==(const DeliveryKeyBundle&, const DeliveryKeyBundle&) = default;
};

Bytes encode_bundle(const DeliveryKeyBundle& bundle);
// Only the canonical form: 114 bytes starting with version 1.
TrustResult<DeliveryKeyBundle> decode_bundle(ByteView bytes);
Hash32 bundle_hash(const DeliveryKeyBundle& bundle);

// Payload of the second Noise handshake message (issuer to target).
struct IssuerHello {
    Uuid account_id{};
    Uuid link_id{};
    Uuid issuer_device_id{};
    Hash32 issuer_bundle_hash{};
    std::uint64_t trust_sequence = 0;
    Hash32 trust_head_hash{};
    std::uint64_t revocation_epoch = 0;
    Hash32 origin_hash{};
    std::uint64_t expires_at_ms = 0;

    friend bool operator==(const IssuerHello&, const IssuerHello&) = default;
};

// Payload of the third Noise handshake message (target to issuer).
struct TargetHello {
    Uuid link_id{};
    Uuid target_device_id{};
    Hash32 target_bundle_hash{};
    Hash32 origin_hash{};

    friend bool operator==(const TargetHello&, const TargetHello&) = default;
};

Bytes encode_issuer_hello(const IssuerHello& hello);
Bytes encode_target_hello(const TargetHello& hello);
// Exact length, tag and version 1; InvalidCanonicalObject otherwise.
TrustResult<IssuerHello> decode_issuer_hello(ByteView bytes);
TrustResult<TargetHello> decode_target_hello(ByteView bytes);

// What both devices agree on after the handshake.
struct LinkTranscript {
    Uuid account_id{};
    Uuid link_id{};
    Hash32 capability_hash{};
    Uuid issuer_device_id{};
    Hash32 issuer_bundle_hash{};
    Uuid target_device_id{};
    Hash32 target_bundle_hash{};
    Hash32 noise_handshake_hash{};
    std::uint64_t trust_sequence = 0;
    Hash32 trust_head_hash{};
    std::uint64_t revocation_epoch = 0;
    Hash32 origin_hash{};
    std::uint64_t expires_at_ms = 0;

    friend bool operator==(const LinkTranscript&, const LinkTranscript&) = default;
};

Bytes encode_link_transcript(const LinkTranscript& transcript);
Hash32 link_transcript_hash(const LinkTranscript& transcript);

Bytes noise_prologue(const Uuid& link_id, const Hash32& capability_hash, const Hash32& origin_hash);

}  // namespace quoralin::device_trust

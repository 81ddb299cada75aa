#pragma once
// The signed change of an account's device membership: its 279-byte canonical form, shape rules,
// signature check, successor rule and transition hash.
#include <cstdint>

#include "quoralin/device_trust/bytes.hpp"
#include "quoralin/device_trust/error.hpp"

namespace quoralin::device_trust {

enum class TransitionKind : std::uint8_t { Genesis = 1, Admit = 2, Revoke = 3 };

// Revocation reasons this client knows by name; 3 and 4 are accepted without further rules.
inline constexpr std::uint8_t kReasonNone = 0;
inline constexpr std::uint8_t kReasonSiblingRevoked = 1;
inline constexpr std::uint8_t kReasonSelfRevoked = 2;
inline constexpr std::uint8_t kReasonMax = 4;

inline constexpr std::size_t kTransitionRecordSize = 279;

struct TrustTransitionRecord {
    TransitionKind kind = TransitionKind::Genesis;
    Uuid account_id{};
    std::uint64_t sequence = 0;
    Hash32 parent_hash{};
    std::uint64_t revocation_epoch = 0;
    Uuid actor_device_id{};
    Key32 actor_signing_key{};
    Uuid subject_device_id{};
    Key32 subject_signing_key{};
    Key32 subject_olm_key{};
    std::uint32_t key_version = 1;
    Hash32 transcript_hash{};
    Nonce16 nonce{};
    std::uint64_t created_at_ms = 0;
    std::uint8_t reason = 0;

    friend bool operator==(const TrustTransitionRecord&, const TrustTransitionRecord&) = default;
};

struct SignedTransition {
    TrustTransitionRecord record;
    Signature64 signature{};

    friend bool operator==(const SignedTransition&, const SignedTransition&) = default;
};

// Writes the fields as they are; shape is not checked here.
Bytes encode_transition(const TrustTransitionRecord& record);
// Exactly 279 bytes with label, magic, version, kind, reserved byte, reason and shape all valid.
TrustResult<TrustTransitionRecord> decode_transition(ByteView bytes);

TrustStatus check_transition_shape(const TrustTransitionRecord& record);
// Shape, then strict Ed25519 over the re-encoded record with actor_signing_key.
TrustStatus verify_transition_signature(const SignedTransition& transition);
// Labelled hash "VELK1/transition-hash" over the 279 bytes and the signature.
Hash32 transition_hash(const SignedTransition& transition);
// Whether child is the unique successor of the signed parent; then the child's shape decides.
TrustStatus check_successor(const TrustTransitionRecord& child, const SignedTransition& parent);

// Strict Ed25519: canonical S, no small-order key or R, key decodes as a point.
TrustStatus verify_signature(const Key32& public_key, ByteView message, const Signature64& signature);

}  // namespace quoralin::device_trust

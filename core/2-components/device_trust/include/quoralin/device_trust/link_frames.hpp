#pragma once
// Link messages exchanged over the Noise transport after the handshake, their transport frames,
// and the proof-of-possession and approval values.
#include <cstdint>
#include <variant>

#include "quoralin/device_trust/bytes.hpp"
#include "quoralin/device_trust/error.hpp"
#include "quoralin/device_trust/link_records.hpp"

namespace quoralin::device_trust {

inline constexpr std::size_t kLinkMessageHeadSize = 51;
inline constexpr std::size_t kFrameHeadSize = 13;
inline constexpr std::size_t kMaxFramePayload = 65536;

// Kind 1, issuer: the credential the server issued for the target.
struct BootstrapCredentialMessage {
    Key32 credential{};
    std::uint64_t expires_at_ms = 0;
    friend bool operator==(const BootstrapCredentialMessage&, const BootstrapCredentialMessage&) = default;
};
// Kind 2, target: SHA-256 of the credential.
struct BootstrapAckMessage {
    Hash32 acknowledgement{};
    friend bool operator==(const BootstrapAckMessage&, const BootstrapAckMessage&) = default;
};
// Kind 3, issuer.
struct IssuerKeySetupMessage {
    Key32 nonce{};
    Hash32 proof{};
    friend bool operator==(const IssuerKeySetupMessage&, const IssuerKeySetupMessage&) = default;
};
// Kind 4, target: the issuer's nonce echoed with the target's proof.
struct TargetKeySetupMessage {
    Key32 issuer_nonce{};
    Hash32 proof{};
    friend bool operator==(const TargetKeySetupMessage&, const TargetKeySetupMessage&) = default;
};
// Kind 5, issuer: what the admission will be.
struct AdmitNoticeMessage {
    Hash32 target_bundle_hash{};
    Hash32 head_hash{};
    std::uint64_t admitted_sequence = 0;
    friend bool operator==(const AdmitNoticeMessage&, const AdmitNoticeMessage&) = default;
};

// Alternative index + 1 is the message kind.
using LinkMessageBody = std::variant<BootstrapCredentialMessage, BootstrapAckMessage, IssuerKeySetupMessage,
                                     TargetKeySetupMessage, AdmitNoticeMessage>;

struct LinkMessage {
    Uuid link_id{};
    Hash32 transcript_hash{};
    LinkMessageBody body;
    friend bool operator==(const LinkMessage&, const LinkMessage&) = default;
};

std::uint8_t link_message_kind(const LinkMessageBody& body);
Bytes encode_link_message(const LinkMessageBody& body, const Uuid& link_id, const Hash32& transcript_hash);
// Version 1 and the exact length of a known kind (1 to 5); InvalidCanonicalObject otherwise.
TrustResult<LinkMessage> decode_link_message(ByteView bytes);

// Type 1..6, non-zero sequence, payload at most 65536 bytes.
TrustResult<Bytes> encode_transport_frame(std::uint8_t frame_type, std::uint64_t sequence, ByteView payload);
// Checks one decrypted frame against what the flow expects and returns its message bytes.
TrustResult<Bytes> open_link_frame(std::uint8_t expected_type, std::uint64_t expected_sequence, const Uuid& link_id,
                                   const Hash32& transcript_hash, ByteView frame);

Hash32 target_pop_hash(const Hash32& transcript_hash, const Hash32& target_bundle_hash);
TrustStatus verify_target_pop(const Hash32& transcript_hash, const Hash32& target_bundle_hash,
                              const Signature64& signature, const DeliveryKeyBundle& target_bundle);
Hash32 issuer_approval_hash(const Hash32& transcript_hash, const Signature64& target_pop, const Hash32& head_hash);

}  // namespace quoralin::device_trust

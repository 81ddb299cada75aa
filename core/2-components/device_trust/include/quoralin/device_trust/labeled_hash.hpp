#pragma once
// Domain-separated SHA-256 and the protocol's labels.
#include <initializer_list>
#include <string_view>

#include "quoralin/device_trust/bytes.hpp"

namespace quoralin::device_trust {

namespace labels {
inline constexpr std::string_view kTransition = "VELK1/transition";
inline constexpr std::string_view kTransitionHash = "VELK1/transition-hash";
inline constexpr std::string_view kBundle = "VELK1/bundle";
inline constexpr std::string_view kOrigin = "VELK1/origin";
inline constexpr std::string_view kLinkTranscript = "VELK1/link-transcript";
inline constexpr std::string_view kNoisePrologue = "VELK1/noise-prologue";
inline constexpr std::string_view kTargetPop = "VELK1/target-pop";
inline constexpr std::string_view kIssuerApproval = "VELK1/issuer-approval";
inline constexpr std::string_view kCapabilityHash = "VELK1/capability-hash";
inline constexpr std::string_view kDeviceFingerprint = "VELK1/device-fingerprint";
inline constexpr std::string_view kVerifiedRosterSnapshot = "VELK1/verified-roster-snapshot";
inline constexpr std::string_view kKeySetup = "VELK1/key-setup";
inline constexpr std::string_view kKeySetupAck = "VELK1/key-setup-ack";
inline constexpr std::string_view kTargetConsume = "VELK1/target-consume";
inline constexpr std::string_view kLinkSas = "VELK1/link-sas";  // HKDF info, not a hash label
}  // namespace labels

// SHA-256 over: u16 label length, label, then for each part a u32 length and the part.
// Labels over 65535 bytes or parts over 4294967295 bytes abort: no caller can produce them.
Hash32 labeled_hash(std::string_view label, std::initializer_list<ByteView> parts);
Hash32 labeled_hash(std::string_view label, std::span<const ByteView> parts);

// The link-level hashes built from labelled hashes. Role texts are "issuer" and "target".
Hash32 capability_hash(const Uuid& account_id, const Uuid& link_id, const Key32& capability);
Hash32 device_fingerprint(const Key32& signing_key, const Key32& olm_key);
Hash32 key_setup_proof(const Hash32& transcript_hash, const Key32& issuer_nonce, const Hash32& head_hash,
                       std::string_view sender_role, std::string_view receiver_role);
Hash32 key_setup_ack_hash(const Hash32& transcript_hash, const Key32& issuer_nonce, const Hash32& issuer_proof,
                          const Hash32& target_proof);
Hash32 target_consume_hash(const Uuid& link_id, const Hash32& bootstrap_ack, const Hash32& admit_transition_hash);

inline constexpr std::string_view kIssuerRole = "issuer";
inline constexpr std::string_view kTargetRole = "target";

}  // namespace quoralin::device_trust

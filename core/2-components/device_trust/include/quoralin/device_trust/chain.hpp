#pragma once
// Replaying an account's trust chain into a verified roster: from genesis (optionally against a
// pinned checkpoint) or as a suffix of a roster verified before.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quoralin/records/trust.hpp>

#include "quoralin/common/result.hpp"
#include "quoralin/device_trust/roster.hpp"
#include "quoralin/device_trust/transition.hpp"

namespace quoralin::device_trust {

// A chain entry as the server sends it: both fields unpadded base64url.
using records::TrustTransitionWire;

Result<SignedTransition> decode_trust_transition(std::string_view signed_bytes, std::string_view signature);
Result<SignedTransition> decode_trust_transition(const TrustTransitionWire& entry);
// The device-link answer's pair of texts (transition_body, transition_signature).
Result<SignedTransition> parse_wire_transition(std::string_view body, std::string_view signature);
// In order; the first failure ends the list.
Result<std::vector<SignedTransition>> decode_trust_transitions(std::span<const TrustTransitionWire> entries);

// Admits the transition's subject as active, refusing a known id, fingerprint or key.
// `known_fingerprints` gains the subject's fingerprint.
Status build_verified_roster(DeviceMap& devices, FingerprintSet& known_fingerprints,
                             const TrustTransitionRecord& transition, const Hash32& fingerprint);

Result<VerifiedRoster> verify_trust_chain(std::span<const SignedTransition> transitions,
                                          const std::optional<TrustCheckpoint>& pinned);
// `roster` is left as it is; the result is a new roster.
Result<VerifiedRoster> verify_trust_suffix(const VerifiedRoster& roster,
                                           std::span<const SignedTransition> transitions);

}  // namespace quoralin::device_trust

// The transitions this device signs. Each is verified again here before it leaves the device.
#include <limits>

#include "quoralin/multi_device/trust_sync.hpp"
#include "quoralin/primitives/random.hpp"

namespace quoralin::multi_device {
namespace {

using device_trust::TransitionKind;
using device_trust::TrustTransitionRecord;

// Each transition gets its own random nonce, so two with otherwise equal fields still encode
// differently.
device_trust::Nonce16 fresh_nonce() {
    device_trust::Nonce16 n{};
    primitives::random_bytes(n);
    return n;
}

// Signs exactly the canonical encoding and verifies the result at once against the record. A
// signer holding a different key than the record names is caught here, before the transition is
// stored or sent.
Result<SignedTransition> sign_and_verify(const TrustTransitionRecord& record, const TransitionSigner& sign,
                                         const char* failure) {
    const auto encoded = device_trust::encode_transition(record);
    SignedTransition out{record, sign(encoded)};
    if (auto v = device_trust::verify_transition_signature(out); !v)
        return fail(device_trust::to_error(v.error()).context(failure));
    return out;
}

// Returns a pointer into the roster's own map, or null if the id is unknown. It is valid only
// while the roster lives, and it finds devices in any state, so callers test the state themselves.
const VerifiedDevice* find(const VerifiedRoster& roster, const Uuid& id) {
    auto it = roster.devices.find(id);
    return it == roster.devices.end() ? nullptr : &it->second;
}

}  // namespace

// Starts a trust chain. There is no roster to consult yet, so every key comes from the local
// bundle.
Result<SignedTransition> build_local_genesis(const Uuid& account_id, const DeliveryKeyBundle& local,
                                             std::uint64_t created_at_ms, const TransitionSigner& sign) {
    TrustTransitionRecord r;
    r.nonce = fresh_nonce();
    r.kind = TransitionKind::Genesis;
    r.account_id = account_id;
    r.sequence = 1;
    r.revocation_epoch = 0;
    // The first device vouches for itself: actor and subject are the same device with the same
    // signing key.
    r.actor_device_id = r.subject_device_id = local.device_id;
    r.actor_signing_key = r.subject_signing_key = local.signing_key;
    r.subject_olm_key = local.olm_key;
    r.key_version = 1;
    r.created_at_ms = created_at_ms;
    r.reason = 0;
    return sign_and_verify(r, sign, "local genesis signature does not verify");
}

// Extends the chain with a new device. The actor's key comes from the verified roster, the
// target's keys from the bundle the caller passes, and transcript_hash ties the admission to one
// exchange.
Result<SignedTransition> build_admit_transition(const VerifiedRoster& roster, const Uuid& actor_device_id,
                                                const DeliveryKeyBundle& target, const Hash32& transcript_hash,
                                                std::uint64_t created_at_ms, const TransitionSigner& sign) {
    const VerifiedDevice* actor = find(roster, actor_device_id);
    if (!actor) return fail("admission actor is not in the verified roster");
    if (actor->state != AccountDeviceState::active) return fail("admission actor is not active");
    constexpr const char* kFull = "device limit reached or target identity already exists";
    // The lookup ignores state, so a revoked device still blocks its id from being admitted again.
    if (find(roster, target.device_id)) return fail(ErrorKind::limit_reached, kFull);
    // Only active devices use up the limit; revoked ones stay in the roster without counting. At
    // exactly kMaxActiveDevices the next admission is refused.
    if (count_active(roster.devices) >= kMaxActiveDevices) return fail(ErrorKind::limit_reached, kFull);
    TrustTransitionRecord r;
    r.nonce = fresh_nonce();
    r.kind = TransitionKind::Admit;
    r.account_id = roster.checkpoint.account_id;
    r.sequence = roster.checkpoint.sequence + 1;  // wraps to 0 at the top, which verification refuses
    r.parent_hash = roster.checkpoint.head_hash;
    // Admission leaves the epoch as it is; only revocation raises it.
    r.revocation_epoch = roster.checkpoint.revocation_epoch;
    r.actor_device_id = actor_device_id;
    r.actor_signing_key = actor->signing_key;
    r.subject_device_id = target.device_id;
    r.subject_signing_key = target.signing_key;
    r.subject_olm_key = target.olm_key;
    r.key_version = 1;
    r.transcript_hash = transcript_hash;
    r.created_at_ms = created_at_ms;
    r.reason = 0;
    return sign_and_verify(r, sign, "locally signed ADMIT is invalid");
}

// Builds the removal of another active device. Both devices are looked up in the roster, so their
// keys are the verified ones and the caller supplies only ids and a reason.
Result<SignedTransition> build_revocation_transition(const VerifiedRoster& roster, const Uuid& actor_device_id,
                                                     const Uuid& target_device_id, std::uint8_t reason,
                                                     std::uint64_t created_at_ms, const TransitionSigner& sign) {
    if (reason == device_trust::kReasonNone) return fail("revocation reason is required");
    const VerifiedDevice* actor = find(roster, actor_device_id);
    if (!actor) return fail("revocation actor is not in the verified roster");
    const VerifiedDevice* target = find(roster, target_device_id);
    if (!target) return fail("revocation target is not in the verified roster");
    // Covers both sides: a revoked device may not revoke others, and a device cannot be revoked
    // twice.
    if (actor->state != AccountDeviceState::active || target->state != AccountDeviceState::active)
        return fail("revocation requires active devices");
    if (actor_device_id == target_device_id) return fail("sibling revocation cannot target the current device");
    const auto nonce = fresh_nonce();
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Both counters are tested before the additions below, because unsigned values would wrap
    // silently to 0.
    if (roster.checkpoint.sequence == kMax) return fail("trust sequence exhausted");
    if (roster.checkpoint.revocation_epoch == kMax) return fail("revocation epoch exhausted");
    TrustTransitionRecord r;
    r.nonce = nonce;
    r.kind = TransitionKind::Revoke;
    r.account_id = roster.checkpoint.account_id;
    // The new record sits directly after the pinned head: from sequence 7 and epoch 2 it gets
    // sequence 8 and epoch 3, with the current head hash as its parent.
    r.sequence = roster.checkpoint.sequence + 1;
    r.parent_hash = roster.checkpoint.head_hash;
    r.revocation_epoch = roster.checkpoint.revocation_epoch + 1;
    r.actor_device_id = actor_device_id;
    r.actor_signing_key = actor->signing_key;
    r.subject_device_id = target_device_id;
    r.subject_signing_key = target->signing_key;
    r.subject_olm_key = target->olm_key;
    // Keys and key version repeat what the roster holds for the target, so the record names the
    // very identity being removed.
    r.key_version = target->key_version;
    r.created_at_ms = created_at_ms;
    r.reason = reason;
    // A checkpoint at sequence 0 has no transition to build on, as genesis itself is number 1.
    if (roster.checkpoint.sequence == 0)
        return fail(device_trust::to_error(device_trust::DeviceTrustError::InvalidCanonicalObject)
                        .context("invalid locally built revocation"));
    // The shape is checked before signing, so the signer is never asked to sign a malformed
    // revocation.
    if (auto shape = device_trust::check_transition_shape(r); !shape)
        return fail(device_trust::to_error(shape.error()).context("invalid locally built revocation"));
    return sign_and_verify(r, sign, "local revocation signature does not verify");
}

}  // namespace quoralin::multi_device

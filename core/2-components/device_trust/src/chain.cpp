/*
 * Replays signed device-membership transitions into a roster of devices, revoked fingerprints and
 * a checkpoint. Wire text is first decoded to records; then either a whole chain is verified from
 * genesis, or a suffix is applied on top of an existing roster. Both paths check signature and
 * succession before touching the devices, and share the helpers for actor, admission and
 * revocation. The first failure ends the replay with an error, and the work is done on a local
 * roster, so the caller's stays as it was.
 */
#include "quoralin/device_trust/chain.hpp"

#include <algorithm>
#include <limits>

#include "quoralin/device_trust/base64url.hpp"
#include "quoralin/device_trust/labeled_hash.hpp"

namespace quoralin::device_trust {
namespace {

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

tl::unexpected<Error> fail_over(device_trust::DeviceTrustError cause, std::string context) {
    return fail(device_trust::to_error(cause).context(std::move(context)));
}

Hash32 subject_fingerprint(const TrustTransitionRecord& t) {
    return device_trust::device_fingerprint(t.subject_signing_key, t.subject_olm_key);
}

// The actor is judged by the roster as it stands before this transition, so a device revoked
// earlier in the chain can no longer make changes. The key comparison is needed because the
// signature is checked with the key named in the record itself, which alone says nothing about
// membership.
Status check_actor(const DeviceMap& devices, const TrustTransitionRecord& t) {
    const auto it = devices.find(t.actor_device_id);
    if (it == devices.end()) return fail("trust actor is unknown");
    if (it->second.state != AccountDeviceState::active || it->second.signing_key != t.actor_signing_key)
        return fail("trust actor is not active or key changed");
    return {};
}

// Marks the subject revoked but keeps its entry, so its id and keys stay taken for later
// admissions.
Status apply_revocation(DeviceMap& devices, FingerprintSet& revoked, const TrustTransitionRecord& t,
                        const Hash32& fingerprint) {
    if (auto actor = check_actor(devices, t); !actor) return actor;
    // Counted before the state changes: a self-removal with two active devices sees 2 and may
    // pass, while with one it sees 1 and fails.
    const std::size_t active = count_active(devices);
    const auto it = devices.find(t.subject_device_id);
    if (it == devices.end()) return fail("revocation subject is unknown");
    VerifiedDevice& subject = it->second;
    if (subject.state != AccountDeviceState::active || subject.signing_key != t.subject_signing_key ||
        subject.olm_key != t.subject_olm_key || subject.key_version != t.key_version)
        return fail("revocation subject identity mismatch");
    if (t.actor_device_id == t.subject_device_id &&
        (active < 2 || t.reason != device_trust::kReasonSelfRevoked))
        return fail("last active device cannot remove itself");
    subject.state = AccountDeviceState::revoked;
    revoked.insert(fingerprint);
    return {};
}

}  // namespace

// Both lengths are enforced before parsing, 279 bytes for the record and 64 for the signature, so
// the copy below fills the signature array exactly. No signature is verified here; that is left to
// the chain and suffix checks.
Result<SignedTransition> decode_trust_transition(std::string_view signed_bytes, std::string_view signature) {
    auto body = decode_base64url_field(signed_bytes, device_trust::kTransitionRecordSize);
    if (!body) return fail(std::move(body.error()).context("decode trust transition"));
    auto sig = decode_base64url_field(signature, 64);
    if (!sig) return fail(std::move(sig.error()).context("decode trust signature"));
    auto record = device_trust::decode_transition(*body);
    if (!record) return fail_over(record.error(), "parse trust transition");
    SignedTransition out{*record, {}};
    std::copy(sig->begin(), sig->end(), out.signature.begin());
    return out;
}

Result<SignedTransition> decode_trust_transition(const TrustTransitionWire& entry) {
    return decode_trust_transition(entry.signed_bytes, entry.signature);
}

Result<SignedTransition> parse_wire_transition(std::string_view body, std::string_view signature) {
    return decode_trust_transition(TrustTransitionWire{std::string(body), std::string(signature)});
}

Result<std::vector<SignedTransition>> decode_trust_transitions(std::span<const TrustTransitionWire> entries) {
    std::vector<SignedTransition> out;
    out.reserve(entries.size());
    for (const auto& entry : entries) {
        auto t = decode_trust_transition(entry);
        if (!t) return fail(std::move(t.error()));
        out.push_back(std::move(*t));
    }
    return out;
}

// Adds the subject as an active device after checking that its id, its fingerprint and each of its
// two keys are new. The key loop is needed because a used signing key paired with a fresh Olm key
// gives a new fingerprint. On a key reuse error known_fingerprints already holds the new entry, so
// the caller must drop its working state, as both callers do.
Status build_verified_roster(DeviceMap& devices, FingerprintSet& known_fingerprints,
                             const TrustTransitionRecord& t, const Hash32& fingerprint) {
    if (devices.contains(t.subject_device_id)) return fail("duplicate device identity");
    if (!known_fingerprints.insert(fingerprint).second) return fail("duplicate device identity");
    for (const auto& [id, device] : devices) {
        if (device.signing_key == t.subject_signing_key || device.olm_key == t.subject_olm_key)
            return fail("device identity key reuse");
    }
    devices.emplace(t.subject_device_id, VerifiedDevice{t.subject_device_id, t.subject_signing_key, t.subject_olm_key,
                                                        t.key_version, AccountDeviceState::active});
    return {};
}

Result<VerifiedRoster> verify_trust_chain(std::span<const SignedTransition> transitions,
                                          const std::optional<TrustCheckpoint>& pinned) {
    if (transitions.empty()) return fail("trust chain is empty");
    if (transitions.front().record.kind != TransitionKind::Genesis)
        return fail("trust chain does not start with genesis");

    VerifiedRoster roster;
    FingerprintSet known;
    std::vector<Hash32> hashes;
    hashes.reserve(transitions.size());
    for (std::size_t i = 0; i < transitions.size(); ++i) {
        const SignedTransition& signed_t = transitions[i];
        const TrustTransitionRecord& t = signed_t.record;
        if (auto sig = device_trust::verify_transition_signature(signed_t); !sig)
            return fail_over(sig.error(), "trust transition signature invalid");
        if (i > 0) {
            if (auto next = device_trust::check_successor(t, transitions[i - 1]); !next)
                return fail_over(next.error(), "invalid trust transition successor");
        }
        const Hash32 fingerprint = subject_fingerprint(t);
        switch (t.kind) {
            case TransitionKind::Genesis:
                if (auto admitted = build_verified_roster(roster.devices, known, t, fingerprint); !admitted)
                    return fail(std::move(admitted.error()));
                break;
            case TransitionKind::Admit:
                if (auto actor = check_actor(roster.devices, t); !actor) return fail(std::move(actor.error()));
                // Tested before the admission helper so that a returning revoked identity gets its
                // own error; the helper would refuse it too, but as a duplicate.
                if (roster.revoked_fingerprints.contains(fingerprint))
                    return fail("revoked device identity cannot be admitted again");
                if (auto admitted = build_verified_roster(roster.devices, known, t, fingerprint); !admitted)
                    return fail(std::move(admitted.error()));
                // Counted after the insert: with two active devices a third makes 3 > 2 and fails,
                // while an earlier revocation frees a place.
                if (count_active(roster.devices) > kMaxActiveDevices) return fail("device limit exceeded");
                break;
            case TransitionKind::Revoke:
                if (auto revoked = apply_revocation(roster.devices, roster.revoked_fingerprints, t, fingerprint);
                    !revoked)
                    return fail(std::move(revoked.error()));
                break;
        }
        hashes.push_back(device_trust::transition_hash(signed_t));
    }

    const TrustTransitionRecord& last = transitions.back().record;
    roster.checkpoint = {last.account_id, last.sequence, hashes.back(), last.revocation_epoch};

    // The new head must extend the pinned one: same account, neither counter lower, and the pinned
    // hash found at its own sequence. With a pin at sequence 3 and a chain of 5, hashes[2] must
    // equal the pinned hash, or the two histories have parted.
    if (pinned) {
        const TrustCheckpoint& head = roster.checkpoint;
        if (head.account_id != pinned->account_id) return fail("trust account changed");
        if (head.sequence < pinned->sequence || head.revocation_epoch < pinned->revocation_epoch)
            return fail(ErrorKind::trust_rollback, "trust rollback detected");
        if (head.sequence == pinned->sequence && head.head_hash != pinned->head_hash)
            return fail(ErrorKind::trust_fork, "trust fork detected");
        // Sequences run 1, 2, ... so the pinned transition sits at index sequence - 1.
        if (pinned->sequence == 0 || pinned->sequence > hashes.size() ||
            hashes[pinned->sequence - 1] != pinned->head_hash)
            return fail(ErrorKind::trust_fork, "trust fork detected at pinned checkpoint");
    }
    return roster;
}

// Continues from a roster without replaying the chain behind it, so the given roster must already
// be verified. An empty suffix returns it unchanged. Succession is compared with the running
// checkpoint instead of going through check_successor, which wants the signed parent, and a roster
// holds only the parent's hash.
Result<VerifiedRoster> verify_trust_suffix(const VerifiedRoster& roster,
                                           std::span<const SignedTransition> transitions) {
    constexpr const char* kNotSuccessor = "trust suffix is not the unique successor of the pinned head";
    VerifiedRoster out = roster;
    TrustCheckpoint current = roster.checkpoint;
    for (const SignedTransition& signed_t : transitions) {
        const TrustTransitionRecord& t = signed_t.record;
        if (auto sig = device_trust::verify_transition_signature(signed_t); !sig)
            return fail_over(sig.error(), "trust suffix signature invalid");
        // Only a revocation raises the epoch: after epoch 4 an admission must carry 4 and a
        // revocation 5.
        std::uint64_t expected_epoch = current.revocation_epoch;
        if (t.kind == TransitionKind::Revoke) {
            if (current.revocation_epoch == kMax) return fail("revocation epoch overflow");
            expected_epoch += 1;
        }
        if (t.kind == TransitionKind::Genesis) return fail(kNotSuccessor);
        // The test for the largest sequence stands before the + 1, so such a head has no successor
        // instead of wrapping to 0.
        if (t.account_id != current.account_id || current.sequence == kMax || t.sequence != current.sequence + 1 ||
            t.parent_hash != current.head_hash || t.revocation_epoch != expected_epoch)
            return fail(kNotSuccessor);

        const Hash32 fingerprint = subject_fingerprint(t);
        if (t.kind == TransitionKind::Revoke) {
            if (auto revoked = apply_revocation(out.devices, out.revoked_fingerprints, t, fingerprint); !revoked)
                return fail(std::move(revoked.error()));
        } else {
            if (auto actor = check_actor(out.devices, t); !actor) return fail(std::move(actor.error()));
            if (out.revoked_fingerprints.contains(fingerprint))
                return fail("revoked identity cannot be admitted by suffix");
            // Rebuilt from the device map, as a VerifiedRoster does not store the known set that a
            // full replay gathers.
            FingerprintSet known = device_fingerprints(out.devices);
            if (auto admitted = build_verified_roster(out.devices, known, t, fingerprint); !admitted)
                return fail(std::move(admitted.error()));
            if (count_active(out.devices) > kMaxActiveDevices) return fail("device limit exceeded");
        }
        current = {t.account_id, t.sequence, device_trust::transition_hash(signed_t), expected_epoch};
    }
    out.checkpoint = current;
    return out;
}

}  // namespace quoralin::device_trust

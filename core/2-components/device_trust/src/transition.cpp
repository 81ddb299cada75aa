/*
 * Encodes, validates, signature-checks and chains the records that change which devices an account
 * trusts. Each record names its parent by hash, so the records form a chain that starts with a
 * Genesis and goes on with Admit and Revoke. check_transition_shape holds the rules a record must
 * meet by itself, and the decoder, the signature check and the successor check all call it.
 * Signature and chain position are tested by separate functions, so a caller that needs both must
 * call both.
 */
#include "quoralin/device_trust/transition.hpp"

#include <sodium.h>

#include <limits>

#include "quoralin/primitives/random.hpp"
#include "quoralin/device_trust/labeled_hash.hpp"

namespace quoralin::device_trust {
namespace {

constexpr std::string_view kMagic = "VELK";
constexpr std::uint16_t kTransitionVersion = 1;

bool known_kind(TransitionKind kind) {
    const auto k = static_cast<std::uint8_t>(kind);
    return k >= 1 && k <= 3;
}

}  // namespace

// These bytes are what gets signed and hashed, so order and widths must not change. The encoder
// does not validate; run check_transition_shape on a locally built record first. After the
// length-prefixed label come 261 bytes, including a reserved zero byte behind the kind.
Bytes encode_transition(const TrustTransitionRecord& r) {
    ByteWriter w(kTransitionRecordSize);
    w.label(labels::kTransition)
        .bytes(as_bytes(kMagic))
        .u16be(kTransitionVersion)
        .u8(static_cast<std::uint8_t>(r.kind))
        .u8(0)
        .bytes(r.account_id)
        .u64be(r.sequence)
        .bytes(r.parent_hash)
        .u64be(r.revocation_epoch)
        .bytes(r.actor_device_id)
        .bytes(r.actor_signing_key)
        .bytes(r.subject_device_id)
        .bytes(r.subject_signing_key)
        .bytes(r.subject_olm_key)
        .u32be(r.key_version)
        .bytes(r.transcript_hash)
        .bytes(r.nonce)
        .u64be(r.created_at_ms)
        .u8(r.reason);
    return w.take();
}

TrustResult<TrustTransitionRecord> decode_transition(ByteView bytes) {
    constexpr auto bad = DeviceTrustError::InvalidCanonicalObject;
    if (bytes.size() != kTransitionRecordSize) return trust_fail(bad);
    ByteReader r(bytes);
    // The label is stored with its length in front. Testing that length first ensures that the
    // bytes taken next line up with the expected label.
    if (r.u16be() != labels::kTransition.size()) return trust_fail(bad);
    auto label = r.take(labels::kTransition.size());
    auto magic = r.take(kMagic.size());
    if (!label || !std::equal(label->begin(), label->end(), as_bytes(labels::kTransition).begin()))
        return trust_fail(bad);
    if (!magic || !std::equal(magic->begin(), magic->end(), as_bytes(kMagic).begin())) return trust_fail(bad);
    if (r.u16be() != kTransitionVersion) return trust_fail(bad);

    TrustTransitionRecord t;
    const std::uint8_t kind = r.u8();
    const std::uint8_t reserved = r.u8();
    // The raw kind is checked before the cast to the enum, and a nonzero reserved byte is refused
    // so that a record has only one valid encoding.
    if (kind < 1 || kind > 3 || reserved != 0) return trust_fail(bad);
    t.kind = static_cast<TransitionKind>(kind);
    t.account_id = r.uuid();
    t.sequence = r.u64be();
    t.parent_hash = r.fixed<32>();
    t.revocation_epoch = r.u64be();
    t.actor_device_id = r.uuid();
    t.actor_signing_key = r.fixed<32>();
    t.subject_device_id = r.uuid();
    t.subject_signing_key = r.fixed<32>();
    t.subject_olm_key = r.fixed<32>();
    t.key_version = r.u32be();
    t.transcript_hash = r.fixed<32>();
    t.nonce = r.fixed<16>();
    t.created_at_ms = r.u64be();
    t.reason = r.u8();
    if (!r.at_end()) return trust_fail(bad);
    if (t.reason > kReasonMax) return trust_fail(bad);
    if (auto shape = check_transition_shape(t); !shape) return trust_fail(shape.error());
    return t;
}

TrustStatus check_transition_shape(const TrustTransitionRecord& t) {
    constexpr auto bad = DeviceTrustError::InvalidCanonicalObject;
    // Kind and reason range are decoder rules too; checking them here keeps a locally built record
    // from being signed when no reader would accept it.
    if (!known_kind(t.kind) || t.reason > kReasonMax || t.key_version != 1) return trust_fail(bad);
    // The switch has no default, so it depends on the known_kind test above: without it, an
    // unknown kind would match no case and be reported as valid.
    switch (t.kind) {
        case TransitionKind::Genesis:
            // A Genesis has no parent and no link session: its parent and transcript hashes are
            // zero, and the device vouches for itself as both actor and subject.
            if (t.sequence != 1 || !is_all_zero(t.parent_hash) || t.revocation_epoch != 0 ||
                t.actor_device_id != t.subject_device_id || t.actor_signing_key != t.subject_signing_key ||
                !is_all_zero(t.transcript_hash) || t.reason != kReasonNone)
                return trust_fail(bad);
            break;
        case TransitionKind::Admit:
            // An Admit comes from another device that is already in the chain position before it,
            // and its nonzero transcript hash ties it to a link session.
            if (t.sequence < 2 || t.actor_device_id == t.subject_device_id || is_all_zero(t.transcript_hash) ||
                t.reason != kReasonNone)
                return trust_fail(bad);
            break;
        case TransitionKind::Revoke:
            if (t.sequence < 2 || !is_all_zero(t.transcript_hash) || t.reason == kReasonNone) return trust_fail(bad);
            // A device that revokes itself must give the self-revoked reason; any other reason is
            // refused.
            if (t.actor_device_id == t.subject_device_id && t.reason != kReasonSelfRevoked) return trust_fail(bad);
            break;
    }
    return {};
}

TrustStatus verify_signature(const Key32& public_key, ByteView message, const Signature64& signature) {
    primitives::ensure_sodium();
    // libsodium 1.0.18 verifies strictly: canonical S, small-order key and R refused, key decoded
    // as a point, and R compared byte for byte.
    if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) != 0)
        return trust_fail(DeviceTrustError::InvalidTransitionSignature);
    return {};
}

// The key comes from the record itself, so success shows that the holder of that key signed it.
// Whether the actor was entitled to act is for the caller to decide from its roster.
TrustStatus verify_transition_signature(const SignedTransition& transition) {
    if (auto shape = check_transition_shape(transition.record); !shape) return shape;
    const Bytes encoded = encode_transition(transition.record);
    return verify_signature(transition.record.actor_signing_key, encoded, transition.signature);
}

// The signature is hashed along with the record, so a child's parent_hash commits to the parent
// exactly as signed.
Hash32 transition_hash(const SignedTransition& transition) {
    const Bytes encoded = encode_transition(transition.record);
    return labeled_hash(labels::kTransitionHash, {encoded, transition.signature});
}

// Does not check the signature of either record. Link faults are reported first as
// NotUniqueSuccessor, and shape faults of the child come last. With a parent at sequence 4 and
// epoch 2, an Admit must carry 5 and 2, a Revoke 5 and 3.
TrustStatus check_successor(const TrustTransitionRecord& child, const SignedTransition& parent) {
    constexpr auto not_unique = DeviceTrustError::NotUniqueSuccessor;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const TrustTransitionRecord& p = parent.record;
    if (child.kind == TransitionKind::Genesis) return trust_fail(not_unique);
    if (child.account_id != p.account_id) return trust_fail(not_unique);
    // The test for the maximum stops p.sequence + 1 from wrapping to 0; the epoch test below does
    // the same.
    if (p.sequence == max || child.sequence != p.sequence + 1) return trust_fail(not_unique);
    if (child.parent_hash != transition_hash(parent)) return trust_fail(not_unique);
    if (child.kind == TransitionKind::Revoke) {
        if (p.revocation_epoch == max || child.revocation_epoch != p.revocation_epoch + 1) return trust_fail(not_unique);
    } else if (child.revocation_epoch != p.revocation_epoch) {
        return trust_fail(not_unique);
    }
    return check_transition_shape(child);
}

}  // namespace quoralin::device_trust

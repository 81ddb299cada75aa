/*
 * Defines the fixed byte layouts of the records behind a device link: key bundles, the two hello
 * messages, the link transcript and the Noise prologue. Encoders write fields in a set order with
 * big-endian integers, and the decoders read them back in the same order after checking size, tag
 * and version. Bundle and transcript are also hashed over their encoded bytes, so moving a field
 * changes the hashes as well as the wire format.
 */
#include "quoralin/device_trust/link_records.hpp"

#include "quoralin/device_trust/labeled_hash.hpp"

namespace quoralin::device_trust {
namespace {

constexpr std::uint16_t kVersion = 1;
// The tag is the first byte of a hello, ahead of the version, so one kind of hello cannot be
// decoded as the other.
constexpr std::uint8_t kIssuerHelloTag = 1;
constexpr std::uint8_t kTargetHelloTag = 2;

}  // namespace

Bytes encode_bundle(const DeliveryKeyBundle& b) {
    ByteWriter w(kBundleSize);
    w.u16be(kVersion).bytes(b.device_id).bytes(b.signing_key).bytes(b.olm_key).bytes(b.fallback_key);
    return w.take();
}

// The exact size check up front means that no field read can run short and no trailing bytes can
// slip through. The fields add up to 2 + 16 + 3 * 32 = 114 bytes.
TrustResult<DeliveryKeyBundle> decode_bundle(ByteView bytes) {
    if (bytes.size() != kBundleSize) return trust_fail(DeviceTrustError::InvalidCanonicalObject);
    ByteReader r(bytes);
    if (r.u16be() != kVersion) return trust_fail(DeviceTrustError::InvalidCanonicalObject);
    DeliveryKeyBundle b;
    b.device_id = r.uuid();
    b.signing_key = r.fixed<32>();
    b.olm_key = r.fixed<32>();
    b.fallback_key = r.fixed<32>();
    return b;
}

// Hashes the canonical encoding rather than the struct, so all three keys, the device id and the
// version count towards the result.
Hash32 bundle_hash(const DeliveryKeyBundle& bundle) {
    const Bytes encoded = encode_bundle(bundle);
    return labeled_hash(labels::kBundle, {encoded});
}

Bytes encode_issuer_hello(const IssuerHello& h) {
    ByteWriter w(kIssuerHelloSize);
    w.u8(kIssuerHelloTag)
        .u16be(kVersion)
        .bytes(h.account_id)
        .bytes(h.link_id)
        .bytes(h.issuer_device_id)
        .bytes(h.issuer_bundle_hash)
        .u64be(h.trust_sequence)
        .bytes(h.trust_head_hash)
        .u64be(h.revocation_epoch)
        .bytes(h.origin_hash)
        .u64be(h.expires_at_ms);
    return w.take();
}

// Checks the form only: 171 bytes, tag and version. Expiry, trust head and origin are handed back
// unjudged, so the caller has to compare them with its own state.
TrustResult<IssuerHello> decode_issuer_hello(ByteView bytes) {
    if (bytes.size() != kIssuerHelloSize) return trust_fail(DeviceTrustError::InvalidCanonicalObject);
    ByteReader r(bytes);
    if (r.u8() != kIssuerHelloTag || r.u16be() != kVersion) return trust_fail(DeviceTrustError::InvalidCanonicalObject);
    IssuerHello h;
    h.account_id = r.uuid();
    h.link_id = r.uuid();
    h.issuer_device_id = r.uuid();
    h.issuer_bundle_hash = r.fixed<32>();
    h.trust_sequence = r.u64be();
    h.trust_head_hash = r.fixed<32>();
    h.revocation_epoch = r.u64be();
    h.origin_hash = r.fixed<32>();
    h.expires_at_ms = r.u64be();
    return h;
}

Bytes encode_target_hello(const TargetHello& h) {
    ByteWriter w(kTargetHelloSize);
    w.u8(kTargetHelloTag)
        .u16be(kVersion)
        .bytes(h.link_id)
        .bytes(h.target_device_id)
        .bytes(h.target_bundle_hash)
        .bytes(h.origin_hash);
    return w.take();
}

// As with the issuer hello, the ids and hashes come back without being matched to a link or an
// origin.
TrustResult<TargetHello> decode_target_hello(ByteView bytes) {
    if (bytes.size() != kTargetHelloSize) return trust_fail(DeviceTrustError::InvalidCanonicalObject);
    ByteReader r(bytes);
    if (r.u8() != kTargetHelloTag || r.u16be() != kVersion) return trust_fail(DeviceTrustError::InvalidCanonicalObject);
    TargetHello h;
    h.link_id = r.uuid();
    h.target_device_id = r.uuid();
    h.target_bundle_hash = r.fixed<32>();
    h.origin_hash = r.fixed<32>();
    return h;
}

// Gathers what both devices must agree on: ids, bundle hashes, capability, handshake hash, trust
// position, origin and expiry. If one field differs between the two sides, their transcript hashes
// differ, and with them the proofs and words derived from those.
Bytes encode_link_transcript(const LinkTranscript& t) {
    ByteWriter w(kLinkTranscriptSize);
    w.u16be(kVersion)
        .bytes(t.account_id)
        .bytes(t.link_id)
        .bytes(t.capability_hash)
        .bytes(t.issuer_device_id)
        .bytes(t.issuer_bundle_hash)
        .bytes(t.target_device_id)
        .bytes(t.target_bundle_hash)
        .bytes(t.noise_handshake_hash)
        .u64be(t.trust_sequence)
        .bytes(t.trust_head_hash)
        .u64be(t.revocation_epoch)
        .bytes(t.origin_hash)
        .u64be(t.expires_at_ms);
    return w.take();
}

Hash32 link_transcript_hash(const LinkTranscript& transcript) {
    const Bytes encoded = encode_link_transcript(transcript);
    return labeled_hash(labels::kLinkTranscript, {encoded});
}

// Noise mixes the prologue into its handshake hash, so both ends must build identical bytes here.
// With a different link id, capability hash or origin hash on one side, the handshake fails to
// authenticate.
Bytes noise_prologue(const Uuid& link_id, const Hash32& capability_hash, const Hash32& origin_hash) {
    ByteWriter w(kNoisePrologueSize);
    w.label(labels::kNoisePrologue).u16be(kVersion).bytes(link_id).bytes(capability_hash).bytes(origin_hash);
    return w.take();
}

}  // namespace quoralin::device_trust

/*
 * Encodes and parses the messages two devices exchange while linking, and the transport frames
 * that carry them. A sender runs encode_link_message and wraps the result with
 * encode_transport_frame; a receiver runs open_link_frame, which checks the frame and its link
 * context, and can then give the returned message to decode_link_message. A message starts with
 * version, link id, transcript hash and a kind byte, 51 bytes in all, and a frame adds 13 bytes
 * before that. The hash helpers at the end cover the target's signed proof and the issuer's
 * approval.
 */
#include "quoralin/device_trust/link_frames.hpp"

#include <algorithm>

#include "quoralin/device_trust/labeled_hash.hpp"
#include "quoralin/device_trust/transition.hpp"

namespace quoralin::device_trust {
namespace {

constexpr std::uint16_t kFrameVersion = 1;

// Whole message length for a kind, head included: kind 1 is 51 + 32 (credential) + 8 (expiry) =
// 91. Zero marks an unknown kind, which decode_link_message relies on to refuse it.
std::size_t message_size(std::uint8_t kind) {
    switch (kind) {
        case 1: return 91;
        case 2: return 83;
        case 3:
        case 4: return 115;
        case 5: return 123;
        default: return 0;
    }
}

template <std::size_t N>
bool equal(ByteView view, const std::array<std::uint8_t, N>& value) {
    // The size test must come first, because std::equal reads as many bytes from value as the view
    // holds.
    return view.size() == N && std::equal(view.begin(), view.end(), value.begin());
}

}  // namespace

// The wire kind is the position in the variant plus one, so reordering the alternatives of
// LinkMessageBody would change the format and break the numbers used in message_size and
// decode_link_message.
std::uint8_t link_message_kind(const LinkMessageBody& body) { return static_cast<std::uint8_t>(body.index() + 1); }

Bytes encode_link_message(const LinkMessageBody& body, const Uuid& link_id, const Hash32& transcript_hash) {
    const std::uint8_t kind = link_message_kind(body);
    ByteWriter w(message_size(kind));
    w.u16be(kFrameVersion).bytes(link_id).bytes(transcript_hash).u8(kind);
    std::visit(
        [&w](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, BootstrapCredentialMessage>) {
                w.bytes(m.credential).u64be(m.expires_at_ms);
            } else if constexpr (std::is_same_v<M, BootstrapAckMessage>) {
                w.bytes(m.acknowledgement);
            } else if constexpr (std::is_same_v<M, IssuerKeySetupMessage>) {
                w.bytes(m.nonce).bytes(m.proof);
            } else if constexpr (std::is_same_v<M, TargetKeySetupMessage>) {
                w.bytes(m.issuer_nonce).bytes(m.proof);
            } else {
                w.bytes(m.target_bundle_hash).bytes(m.head_hash).u64be(m.admitted_sequence);
            }
        },
        body);
    return w.take();
}

// Reads the head, then insists on the exact length for the kind, so a short or padded message is
// refused before its body is read. The link id and transcript hash are returned as found; matching
// them to the current link is the work of open_link_frame.
TrustResult<LinkMessage> decode_link_message(ByteView bytes) {
    constexpr auto bad = DeviceTrustError::InvalidCanonicalObject;
    if (bytes.size() < kLinkMessageHeadSize) return trust_fail(bad);
    ByteReader r(bytes);
    LinkMessage m;
    if (r.u16be() != kFrameVersion) return trust_fail(bad);
    m.link_id = r.uuid();
    m.transcript_hash = r.fixed<32>();
    const std::uint8_t kind = r.u8();
    if (message_size(kind) == 0 || bytes.size() != message_size(kind)) return trust_fail(bad);
    switch (kind) {
        case 1: {
            BootstrapCredentialMessage b;
            b.credential = r.fixed<32>();
            b.expires_at_ms = r.u64be();
            m.body = b;
            break;
        }
        case 2: m.body = BootstrapAckMessage{r.fixed<32>()}; break;
        case 3: {
            IssuerKeySetupMessage b;
            b.nonce = r.fixed<32>();
            b.proof = r.fixed<32>();
            m.body = b;
            break;
        }
        case 4: {
            TargetKeySetupMessage b;
            b.issuer_nonce = r.fixed<32>();
            b.proof = r.fixed<32>();
            m.body = b;
            break;
        }
        // Only kind 5 gets here, since other unlisted kinds have size 0 and were refused above.
        default: {
            AdmitNoticeMessage b;
            b.target_bundle_hash = r.fixed<32>();
            b.head_hash = r.fixed<32>();
            b.admitted_sequence = r.u64be();
            m.body = b;
            break;
        }
    }
    if (!r.at_end()) return trust_fail(bad);
    return m;
}

// The payload limit also keeps the cast to the 32-bit length field lossless. Sequence 0 is refused
// here and in open_link_frame, so numbering starts at 1 or later.
TrustResult<Bytes> encode_transport_frame(std::uint8_t frame_type, std::uint64_t sequence, ByteView payload) {
    if (frame_type < 1 || frame_type > 6 || sequence == 0 || payload.size() > kMaxFramePayload)
        return trust_fail(DeviceTrustError::InvalidCanonicalObject);
    ByteWriter w(kFrameHeadSize + payload.size());
    w.u8(frame_type).u64be(sequence).u32be(static_cast<std::uint32_t>(payload.size())).bytes(payload);
    return w.take();
}

// Checks run from the outside in, and the first failure decides the error: frame size, sequence
// and length give InvalidCanonicalObject, then the type, then the link context. The caller
// supplies the sequence it expects; no counter is kept here.
TrustResult<Bytes> open_link_frame(std::uint8_t expected_type, std::uint64_t expected_sequence, const Uuid& link_id,
                                   const Hash32& transcript_hash, ByteView frame) {
    constexpr std::size_t min_frame = kFrameHeadSize + kLinkMessageHeadSize;  // 64
    constexpr std::size_t max_frame = kFrameHeadSize + kMaxFramePayload;     // 65549
    if (expected_type < 1 || expected_type > 6 || expected_sequence == 0 || frame.size() < min_frame ||
        frame.size() > max_frame)
        return trust_fail(DeviceTrustError::InvalidCanonicalObject);
    ByteReader head(frame);
    const std::uint8_t type = head.u8();
    const std::uint64_t sequence = head.u64be();
    const std::uint32_t length = head.u32be();
    // The length must cover the rest of the frame exactly: a 91-byte credential message travels in
    // a 104-byte frame, and 104 - 13 = 91.
    if (sequence != expected_sequence || length != frame.size() - kFrameHeadSize)
        return trust_fail(DeviceTrustError::InvalidCanonicalObject);

    const ByteView message = frame.subspan(kFrameHeadSize);
    // The type is stated twice, in the frame head and in the message's kind byte at index 50, and
    // both must match. The minimum frame size checked above keeps that index in range.
    if (type != expected_type || message[kLinkMessageHeadSize - 1] != expected_type)
        return trust_fail(DeviceTrustError::TransportTypeMismatch);

    ByteReader r(message);
    const std::uint16_t version = r.u16be();
    const auto id = r.take(16);
    const auto hash = r.take(32);
    if (version != kFrameVersion || !id || !hash || !equal(*id, link_id.bytes()) || !equal(*hash, transcript_hash))
        return trust_fail(DeviceTrustError::TransportContextMismatch);
    // The message is copied out with its head still on, the form decode_link_message expects.
    return Bytes(message.begin(), message.end());
}

Hash32 target_pop_hash(const Hash32& transcript_hash, const Hash32& target_bundle_hash) {
    return labeled_hash(labels::kTargetPop, {transcript_hash, target_bundle_hash});
}

// The signature covers the labeled hash, not the raw fields. A failure comes back as
// InvalidTransitionSignature, because verify_signature is shared with transitions.
TrustStatus verify_target_pop(const Hash32& transcript_hash, const Hash32& target_bundle_hash,
                              const Signature64& signature, const DeliveryKeyBundle& target_bundle) {
    const Hash32 message = target_pop_hash(transcript_hash, target_bundle_hash);
    return verify_signature(target_bundle.signing_key, message, signature);
}

// Hashing the target's signature into the approval ties it to that one proof, so a different
// signature needs a new approval.
Hash32 issuer_approval_hash(const Hash32& transcript_hash, const Signature64& target_pop, const Hash32& head_hash) {
    return labeled_hash(labels::kIssuerApproval, {transcript_hash, target_pop, head_hash});
}

}  // namespace quoralin::device_trust

/*
 * Runs the two halves of the Noise handshake between a target device and an issuer, and checks
 * what the relay hands back in between. The target is the initiator: it sends an empty message 1,
 * gets the issuer's hello in message 2 and answers with its own hello in message 3. Both sides
 * then fill the same transcript, derive the SAS text from it and split the state into transport
 * keys. The prologue is built from link id, capability hash and origin hash, so ends holding
 * different codes cannot complete the handshake.
 */
#include "quoralin/multi_device/link_session.hpp"

#include <limits>

#include "quoralin/records/time.hpp"
#include "quoralin/multi_device/trust_names.hpp"
#include "quoralin/primitives/random.hpp"
#include "quoralin/device_trust/labeled_hash.hpp"
#include "quoralin/device_trust/origin.hpp"
#include "quoralin/device_trust/sas.hpp"

namespace quoralin::multi_device {
namespace {

constexpr std::size_t kMaxHandshakeMessage = kMaxRelayFrame;

// Clamps at the largest value instead of overflowing, which is undefined for signed integers; b
// must not be negative, or the subtraction itself overflows. Ten below the maximum plus 60 gives
// the maximum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    if (a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
    return a + b;
}

Result<noise::HandshakeState> start_state(noise::Role role, const Bytes& prologue, const NoiseKeyOverride& keys) {
    noise::HandshakeKeys k;
    if (keys.static_private) {
        k.static_private = *keys.static_private;
    } else {
        primitives::random_bytes(k.static_private);
    }
    k.ephemeral_private = keys.ephemeral_private;
    if (auto name = noise::check_protocol_name(noise::kProtocolName); !name)
        return fail(std::move(name.error()).context("parse Noise protocol"));
    auto state = noise::HandshakeState::create(noise::kProtocolName, role, prologue, k);
    primitives::secure_wipe(k.static_private);
    if (k.ephemeral_private) primitives::secure_wipe(*k.ephemeral_private);
    return state;
}

bool in_size(ByteView message) { return !message.empty() && message.size() <= kMaxHandshakeMessage; }

Hash32 to_hash(const noise::Key32& k) {
    Hash32 h{};
    std::copy(k.begin(), k.end(), h.begin());
    return h;
}

// The text follows from the transcript, so both ends must fill it alike; a new field has to be set
// in issuer_read_message3 and target_read_message2 together.
Result<std::string> sas_text(const device_trust::LinkTranscript& transcript) {
    auto words = device_trust::derive_link_sas(transcript);
    if (!words) return fail(device_trust::to_error(words.error()));
    return device_trust::format_link_sas(*words);
}

}  // namespace

// Covers the account and link ids as well as the capability, so the same capability under another
// link gives another hash.
Hash32 link_capability_hash(const ManualLinkCode& link) {
    return device_trust::capability_hash(link.account_id, link.link_id, link.capability);
}

Result<IssuerNoiseHandshake> issuer_noise_start(const ManualLinkCode& link, const DeliveryKeyBundle& own_bundle,
                                                const TrustCheckpoint& checkpoint, std::int64_t expires_at_ms,
                                                const NoiseKeyOverride& keys) {
    if (checkpoint.account_id != link.account_id || own_bundle.device_id.is_nil())
        return fail("issuer Noise state binding mismatch");
    const Hash32 capability = link_capability_hash(link);
    auto origin = device_trust::origin_hash(link.origin);
    if (!origin) return fail(device_trust::to_error(origin.error()));
    // The responder's prologue must equal the initiator's byte for byte; Noise mixes it into the
    // handshake hash, and a difference makes decryption fail.
    auto state = start_state(noise::Role::responder, device_trust::noise_prologue(link.link_id, capability, *origin), keys);
    if (!state) return fail(std::move(state.error()));
    // The checkpoint and expiry are kept in the handshake, so the hello and the later transcript
    // draw on one copy even if the stored pin changes meanwhile.
    return IssuerNoiseHandshake{std::move(*state),           link.account_id, link.link_id, capability, *origin,
                                own_bundle.device_id,        device_trust::bundle_hash(own_bundle), checkpoint,
                                expires_at_ms};
}

Result<Bytes> issuer_read_message1(IssuerNoiseHandshake& h, ByteView message1) {
    if (!in_size(message1)) return fail("invalid target Noise message");
    // Room for one byte only: a payload of one byte gets our text, a longer one the framework's.
    auto payload = h.state.read_message(message1, 1);
    if (!payload) return fail(std::move(payload.error()));
    if (!payload->empty()) return fail("Noise message 1 must have an empty payload");
    // Gives the target the issuer's values that its transcript needs and the code does not hold.
    // The same fields of `h` are used again in issuer_read_message3, so both transcripts can
    // agree.
    device_trust::IssuerHello hello;
    hello.account_id = h.account_id;
    hello.link_id = h.link_id;
    hello.issuer_device_id = h.issuer_device_id;
    hello.issuer_bundle_hash = h.issuer_bundle_hash;
    hello.trust_sequence = h.checkpoint.sequence;
    hello.trust_head_hash = h.checkpoint.head_hash;
    hello.revocation_epoch = h.checkpoint.revocation_epoch;
    hello.origin_hash = h.origin_hash;
    hello.expires_at_ms = static_cast<std::uint64_t>(h.expires_at_ms);
    return h.state.write_message(device_trust::encode_issuer_hello(hello));
}

// Takes over the handshake and moves it into a local, so it is spent even when a check fails and
// message 3 cannot be tried a second time on the same state.
Result<LinkNoiseSession> issuer_read_message3(IssuerNoiseHandshake&& handshake, ByteView message3) {
    IssuerNoiseHandshake h = std::move(handshake);
    if (!in_size(message3)) return fail("invalid target Noise message");
    auto payload = h.state.read_message(message3, device_trust::kTargetHelloSize);
    if (!payload) return fail(std::move(payload.error()));
    if (payload->size() != device_trust::kTargetHelloSize) return fail("target Noise payload has invalid length");
    auto hello = device_trust::decode_target_hello(*payload);
    if (!hello) return fail("invalid target hello");
    if (hello->link_id != h.link_id || hello->origin_hash != h.origin_hash)
        return fail("target Noise hello binding mismatch");
    device_trust::LinkTranscript t;
    t.capability_hash = h.capability_hash;
    t.issuer_bundle_hash = h.issuer_bundle_hash;
    t.target_bundle_hash = hello->target_bundle_hash;
    // Taken after message 3 has been read. The target takes its hash after writing message 3, so
    // both cover all three messages and match.
    t.noise_handshake_hash = to_hash(h.state.handshake_hash());
    t.trust_head_hash = h.checkpoint.head_hash;
    t.origin_hash = h.origin_hash;
    t.account_id = h.account_id;
    t.link_id = h.link_id;
    t.issuer_device_id = h.issuer_device_id;
    t.target_device_id = hello->target_device_id;
    t.trust_sequence = h.checkpoint.sequence;
    t.revocation_epoch = h.checkpoint.revocation_epoch;
    t.expires_at_ms = static_cast<std::uint64_t>(h.expires_at_ms);
    auto sas = sas_text(t);
    if (!sas) return fail(std::move(sas.error()));
    auto transport = h.state.split();
    if (!transport) return fail(std::move(transport.error()));
    return LinkNoiseSession{std::move(*transport), std::move(*sas), t};
}

// The hashes are worked out from the code again and must equal the caller's, so a mix-up of two
// links stops before message 1 exists.
Result<TargetNoiseHandshake> target_noise_start(ManualLinkCode code, const DeliveryKeyBundle& own_bundle,
                                                const Hash32& expected_capability_hash,
                                                const Hash32& expected_origin_hash, const NoiseKeyOverride& keys) {
    const Hash32 capability = link_capability_hash(code);
    auto origin = device_trust::origin_hash(code.origin);
    if (!origin) return fail(device_trust::to_error(origin.error()));
    if (capability != expected_capability_hash || *origin != expected_origin_hash ||
        own_bundle.device_id.is_nil())
        return fail("target Noise bootstrap binding mismatch");
    auto state = start_state(noise::Role::initiator, device_trust::noise_prologue(code.link_id, capability, *origin), keys);
    if (!state) return fail(std::move(state.error()));
    // issuer_read_message1 refuses a payload here, so it stays empty.
    auto message1 = state->write_message({});
    if (!message1) return fail(std::move(message1.error()));
    return TargetNoiseHandshake{std::move(code), std::move(*state), device_trust::bundle_hash(own_bundle),
                                std::move(*message1)};
}

// Checks the issuer's hello against the typed code before writing a reply. The issuer's trust
// sequence, head hash and epoch are not compared, as neither the code nor the handshake states
// them; they go into the transcript from which the SAS text is derived.
Result<TargetHandshakeResult> target_read_message2(TargetNoiseHandshake&& handshake, ByteView message2,
                                                   const device_trust::Uuid& own_device_id, std::int64_t now_ms) {
    TargetNoiseHandshake h = std::move(handshake);
    if (!in_size(message2)) return fail("invalid issuer Noise message");
    auto payload = h.state.read_message(message2, device_trust::kIssuerHelloSize);
    if (!payload) return fail(std::move(payload.error()));
    if (payload->size() != device_trust::kIssuerHelloSize) return fail("issuer Noise payload has invalid length");
    auto hello = device_trust::decode_issuer_hello(*payload);
    if (!hello) return fail("invalid issuer hello");
    const Hash32 capability = link_capability_hash(h.code);
    auto origin = device_trust::origin_hash(h.code.origin);
    if (!origin) return fail(device_trust::to_error(origin.error()));
    // The cast alone would turn a value above the signed maximum negative; the unsigned comparison
    // below refuses such a value before `expires` is looked at.
    const auto expires = static_cast<std::int64_t>(hello->expires_at_ms);
    if (hello->account_id != h.code.account_id || hello->link_id != h.code.link_id || hello->origin_hash != *origin ||
        hello->expires_at_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        !(now_ms < expires && expires <= saturating_add(now_ms, kMaxExpiryAheadMs)))
        return fail("issuer Noise hello binding mismatch");
    device_trust::TargetHello own{h.code.link_id, own_device_id, h.bundle_hash, *origin};
    // Written before the transcript is filled, because the handshake hash must already include
    // message 3.
    auto message3 = h.state.write_message(device_trust::encode_target_hello(own));
    if (!message3) return fail(std::move(message3.error()));
    device_trust::LinkTranscript t;
    t.capability_hash = capability;
    t.issuer_bundle_hash = hello->issuer_bundle_hash;
    t.target_bundle_hash = h.bundle_hash;
    t.noise_handshake_hash = to_hash(h.state.handshake_hash());
    t.trust_head_hash = hello->trust_head_hash;
    t.origin_hash = *origin;
    t.account_id = hello->account_id;
    t.link_id = hello->link_id;
    t.issuer_device_id = hello->issuer_device_id;
    t.target_device_id = own_device_id;
    t.trust_sequence = hello->trust_sequence;
    t.revocation_epoch = hello->revocation_epoch;
    t.expires_at_ms = hello->expires_at_ms;
    auto sas = sas_text(t);
    if (!sas) return fail(std::move(sas.error()));
    auto transport = h.state.split();
    if (!transport) return fail(std::move(transport.error()));
    return TargetHandshakeResult{std::move(*message3), LinkNoiseSession{std::move(*transport), std::move(*sas), t}};
}

// Leaves room for the tag within one Noise message. Each direction counts its messages for the
// nonce, so the peer must decrypt them in the order they were encrypted, without gaps.
Result<Bytes> noise_transport_encrypt(noise::TransportPair& transport, ByteView plaintext) {
    if (plaintext.empty() || plaintext.size() > noise::kMaxMessage - noise::kTagSize)
        return fail("invalid Noise transport plaintext length");
    return transport.send.encrypt_with_ad({}, plaintext);
}

Result<Bytes> noise_transport_decrypt(noise::TransportPair& transport, ByteView ciphertext) {
    if (ciphertext.size() < noise::kTagSize + 1 || ciphertext.size() > noise::kMaxMessage)
        return fail("invalid Noise transport ciphertext length");
    return transport.receive.decrypt_with_ad({}, ciphertext);
}

// Passes only an answer that concerns this link, has not run out and lists the peer's frames
// without a gap from after_sequence + 1. One bad frame fails the whole answer; no frames at all is
// a success with an empty list, which means nothing new yet.
Result<CheckedRelay> check_relay_response(records::NoiseRelayResponse response, bool peer_is_issuer,
                                          std::uint16_t after_sequence, const Hash32& expected_capability_hash,
                                          const Hash32& expected_origin_hash, std::int64_t now_ms) {
    constexpr const char* kBinding = "Noise relay binding mismatch";
    if (response.protocol_version != 1) return fail(kBinding);
    auto capability = decode_hash32(response.capability_hash);
    if (!capability) return fail(std::move(capability.error()));
    if (*capability != expected_capability_hash) return fail(kBinding);
    auto origin = decode_hash32(response.origin_hash);
    if (!origin) return fail(std::move(origin.error()));
    if (*origin != expected_origin_hash) return fail(kBinding);
    auto expiry = records::parse_rfc3339_strict(response.expires_at);
    if (!expiry) return fail(std::move(expiry.error()).context("invalid Noise relay expiry"));
    const std::int64_t expires = expiry->unix_ms();
    if (!(now_ms < expires && expires <= saturating_add(now_ms, kMaxExpiryAheadMs)))
        return fail("Noise relay expiry is outside the accepted window");

    const std::string_view peer_role = peer_is_issuer ? device_trust::kIssuerRole : device_trust::kTargetRole;
    // Stays at 65535 instead of wrapping to 0, which would make old numbers look new.
    std::uint16_t expected = after_sequence == 65535 ? 65535 : static_cast<std::uint16_t>(after_sequence + 1);
    CheckedRelay out;
    out.expires_at_ms = expires;
    for (auto& frame : response.peer_frames) {
        // With after_sequence 1 the frames must be 2, 3 and so on; 2, 2 or a start at 3 is
        // refused, as is a frame marked with our own role.
        if (frame.sender_role != peer_role || frame.frame_sequence != expected)
            return fail("Noise relay returned a duplicate or out-of-order peer frame");
        auto bytes = records::base64url_decode(frame.frame);
        if (!bytes) return fail(std::move(bytes.error()).context("invalid Noise relay frame encoding"));
        if (bytes->empty() || bytes->size() > kMaxRelayFrame) return fail("invalid Noise relay frame length");
        out.frames.emplace_back(expected, std::move(*bytes));
        // An answer containing frame 65535 fails even though the frame itself was in order, which
        // keeps the increment below from wrapping; 65534 is the highest number that can be
        // received.
        if (expected == 65535) return fail("Noise relay sequence exhausted");
        ++expected;
    }
    return out;
}

}  // namespace quoralin::multi_device

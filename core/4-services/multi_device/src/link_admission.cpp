/*
 * Brings a new device into an account over an established Noise link session, and revokes an
 * existing one. The issuer waits for the target's claim, checks it against the link transcript,
 * has the server approve a signed ADMIT, then passes the resulting credential through the
 * encrypted relay. The target claims the link, answers the issuer's messages in lockstep, and uses
 * that credential to fetch and consume the ADMIT. Both sides share the transcript hash, which ties
 * frames, proofs and signatures to this one link, and both advance the Noise transport pair, so
 * the order of messages is fixed. The target's join and the revocation finish with a trust
 * refresh, which brings the local trust store up to the server's chain.
 */
#include "quoralin/multi_device/link_admission.hpp"

#include <quoralin/records/json_writer.hpp>

#include "link_refusal.hpp"
#include "local_identity.hpp"
#include "quoralin/multi_device/relay.hpp"
#include "quoralin/multi_device/trust_store.hpp"
#include "quoralin/records/json.hpp"
#include "quoralin/records/time.hpp"
#include "quoralin/records/trust.hpp"
#include "quoralin/records/uuid.hpp"
#include "quoralin/store/account.hpp"
#include "quoralin/multi_device/trust_names.hpp"
#include "quoralin/primitives/random.hpp"
#include "quoralin/primitives/sha256.hpp"
#include "quoralin/device_trust/labeled_hash.hpp"
#include "quoralin/device_trust/link_frames.hpp"
#include "quoralin/device_trust/origin.hpp"

namespace quoralin::multi_device {
namespace {

namespace cs = client_core::store;
namespace dt = device_trust;
using dt::kLinkMessageHeadSize;

// Carries the credential on the pending-admit request, which has no body; key-setup and consume
// put the same text in their JSON instead.
constexpr std::string_view kCredentialHeader = "x-bootstrap-credential";

std::string b64(dt::ByteView bytes) { return records::base64url_encode(bytes); }

// The parts are joined as they are, so the origin must have no trailing slash and the tail must
// bring its own leading one, as in "/claim".
std::string link_url(std::string_view origin, const dt::Uuid& link_id, std::string_view tail) {
    return std::string(origin) + "/v2/device-links/" + link_id.to_string() + std::string(tail);
}

// Exactly N bytes of canonical unpadded base64url.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> decode_exact(std::string_view text) {
    auto bytes = records::base64url_decode(text);
    if (!bytes) return fail(std::move(bytes.error()));
    // The copy below trusts this check: a longer value would run past the end of `out`, and a
    // shorter one would pass with trailing zeros. For N = 32 the text has 43 characters, for N =
    // 64 it has 86.
    if (bytes->size() != N) return fail("base64url value has invalid length");
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

// 32 bytes of a link message at `offset`, when the message holds them.
std::optional<dt::Hash32> field32(const Bytes& message, std::size_t offset) {
    // Reading at offset 32 needs 64 bytes. A shorter message gives nullopt, which callers compare
    // against a filled optional, so a truncated field fails in the same way as a wrong one.
    if (message.size() < offset + 32) return std::nullopt;
    dt::Hash32 out{};
    std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(offset), 32, out.begin());
    return out;
}

// Reads eight bytes as a big-endian number: seven bytes of which the last is 1, followed by 0,
// give 256. A message too short for them gives nullopt.
std::optional<std::uint64_t> field_u64(const Bytes& message, std::size_t offset) {
    if (message.size() < offset + 8) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | message[offset + i];
    return v;
}

// The error texts for one exchange, by the stage that failed. A caller of exchange_record must set
// `decode`, since a parse failure is reported with it.
struct Texts {
    const char* transport;
    const char* rejected;
    const char* decode = nullptr;  // null: the body is not read
};

// One exchange: transport failure, a 4xx/5xx answer and an unreadable body each get their text.
Result<net::Response> exchange(HttpTransport& transport, net::Request request, const Texts& texts) {
    auto response = transport.send(std::move(request));
    if (!response) return fail(std::move(response.error()).context(texts.transport));
    // Tested before the general status check, so that a device limit refusal keeps its own error
    // instead of becoming a plain "HTTP status" one.
    if (auto limit = device_limit_refusal(*response)) return fail(std::move(*limit));
    // Statuses outside 400 to 599 are handed back as a response, so a 302 would reach the caller
    // and fail only if its body is then parsed and does not fit.
    if (response->status >= 400 && response->status <= 599)
        return fail(Error(kind_of_status(response->status), "HTTP status " + std::to_string(response->status)).context(texts.rejected));
    return std::move(*response);
}

// Runs exchange and parses the body as T. Refusals and transport failures come back with the
// context exchange gave them; only a body that does not parse gets `texts.decode`.
template <typename T>
Result<T> exchange_record(HttpTransport& transport, net::Request request, const Texts& texts) {
    auto response = exchange(transport, std::move(request), texts);
    if (!response) return fail(std::move(response.error()));
    auto parsed = records::parse<T>(response->body);
    if (!parsed) return fail(std::move(parsed.error()).context(texts.decode));
    return std::move(*parsed);
}

net::Request post_json(std::string url, std::string body) {
    net::Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.json(std::move(body));
    return request;
}

// A clock set before the epoch counts as 0. Several callers cast the result to uint64, where -1
// would otherwise turn into the largest possible time and make every expiry look past.
std::int64_t clamp_now(const LinkClock& clock) { return std::max<std::int64_t>(0, clock.now_ms()); }

// Frames the message under its own kind, bound to the link and the transcript, then encrypts it.
// Encryption advances the sending half of the transport, so each call uses up one place in the
// message order, and a frame that may have to be sent again must be kept rather than encrypted a
// second time.
Result<Bytes> encrypt_message(noise::TransportPair& transport, const dt::LinkMessageBody& body,
                              const dt::Uuid& link_id, const Hash32& transcript_hash) {
    const auto kind = dt::link_message_kind(body);
    auto frame = dt::encode_transport_frame(kind, kind, dt::encode_link_message(body, link_id, transcript_hash));
    if (!frame) return fail(dt::to_error(frame.error()));
    return noise_transport_encrypt(transport, *frame);
}

// The reverse of encrypt_message: decrypts, then accepts the frame only for the expected kind,
// link and transcript. The returned bytes still begin with the message head, which is why callers
// read their fields from kLinkMessageHeadSize onward.
Result<Bytes> open_message(noise::TransportPair& transport, ByteView ciphertext, std::uint8_t kind,
                           const dt::Uuid& link_id, const Hash32& transcript_hash) {
    auto plain = noise_transport_decrypt(transport, ciphertext);
    if (!plain) return fail(std::move(plain.error()));
    auto message = dt::open_link_frame(kind, kind, link_id, transcript_hash, *plain);
    if (!message) return fail(dt::to_error(message.error()));
    return std::move(*message);
}

// ---- issuer ----

struct IssuerContext {
    // These are references, so the context must not outlive the run that built it. The transcript
    // hash is computed once there and used for every frame, proof and check.
    const IssuerApprovalInput& in;
    const MultiDeviceSession& session;
    LinkNoiseSession& link;
    const dt::LinkTranscript& transcript;
    Hash32 transcript_hash{};
};

// Polls as issuer for the target's frame `wanted` (after `wanted - 1`) until the relay expires.
Result<Bytes> issuer_wait_frame(const IssuerContext& c, std::uint16_t wanted, const char* expired_text) {
    while (true) {
        // The time is taken before the poll, and the frames are searched before the expiry test,
        // so a frame delivered by the last poll is still used. Waiting for frame 3 asks the relay
        // for what follows 2.
        const auto now = clamp_now(c.in.clock);
        auto relay = poll_issuer_relay(c.session, c.in.pending.link_id, static_cast<std::uint16_t>(wanted - 1),
                                       c.transcript.capability_hash, c.transcript.origin_hash, now);
        if (!relay) return fail(std::move(relay.error()));
        for (auto& [sequence, bytes] : relay->frames)
            if (sequence == wanted) return std::move(bytes);
        if (now >= relay->expires_at_ms) return fail(expired_text);
        c.in.clock.sleep(kRelayPollInterval);
    }
}

// `sequence` is the relay's number for the frame, not the message kind. Issuer and target number
// their frames separately, so both send a 3 and a 4.
Status issuer_send_frame(const IssuerContext& c, ByteView frame, std::uint16_t sequence) {
    auto sent = send_issuer_relay_frame(c.session, c.in.pending.link_id, frame, sequence, c.transcript.capability_hash,
                                        c.transcript.origin_hash, clamp_now(c.in.clock));
    if (!sent) return fail(std::move(sent.error()));
    return {};
}

// Polls until the server shows both the transcript hash and the target's PoP, since either alone
// is not enough for check_claim. Expiry is tested after the fetch, so a claim seen by the last
// poll still counts.
Result<records::DeviceLinkSummary> wait_for_claim(const IssuerContext& c) {
    while (true) {
        auto summary = fetch_device_link(c.session, c.in.pending.link_id);
        if (!summary) return fail(std::move(summary.error()));
        if (summary->transcript_hash && summary->target_pop) return std::move(*summary);
        if (clamp_now(c.in.clock) >= c.in.pending.expires_at_ms) return fail("device link expired before target approval");
        c.in.clock.sleep(kRelayPollInterval);
    }
}

// The target's keys and proof after check_claim has matched them to the transcript; the ADMIT and
// the issuer's approval are built from these.
struct ClaimedTarget {
    DeliveryKeyBundle bundle;
    dt::Signature64 pop{};
};

// Everything the server says of the target must agree with what the Noise channel proved.
Result<ClaimedTarget> check_claim(const IssuerContext& c, const records::DeviceLinkSummary& s) {
    constexpr const char* kContradicts = "server link status contradicts the Noise transcript";
    if (!s.target_bundle) return fail("target bundle is unavailable");
    auto bundle_bytes = records::base64url_decode(*s.target_bundle);
    if (!bundle_bytes) return fail(std::move(bundle_bytes.error()));
    auto bundle = dt::decode_bundle(*bundle_bytes);
    if (!bundle) return fail("target bundle is not canonical VELK v1");
    if (!s.target_pop) return fail("target PoP is unavailable");
    auto pop = decode_exact<64>(*s.target_pop);
    if (!pop) return fail(std::move(pop.error()));
    // The server's device id, the hash of the decoded bundle and the id inside the bundle must all
    // lead to the device in the transcript. A well-formed bundle of another device would otherwise
    // have its keys signed into the ADMIT.
    if (!s.target_device_id || *s.target_device_id != c.transcript.target_device_id ||
        dt::bundle_hash(*bundle) != c.transcript.target_bundle_hash || bundle->device_id != c.transcript.target_device_id)
        return fail(kContradicts);
    if (!s.transcript_hash) return fail("server transcript is unavailable");
    auto server_hash = decode_exact<32>(*s.transcript_hash);
    if (!server_hash) return fail(std::move(server_hash.error()));
    // The target sent this hash with its claim. Equality shows that both ends finished the same
    // handshake before any signature over it is given.
    if (*server_hash != c.transcript_hash) return fail(kContradicts);
    if (auto ok = dt::verify_target_pop(c.transcript_hash, c.transcript.target_bundle_hash, *pop, *bundle); !ok)
        return fail(dt::to_error(ok.error()));
    return ClaimedTarget{*bundle, *pop};
}

// Sends the approval held in `retry` and stores the credential there only after the answer has
// parsed. After a failure the credential stays unset, so the next run sends the same approval
// again.
Status approve_on_server(const IssuerContext& c, ApprovalRetryState& retry) {
    if (!dt::verify_transition_signature(retry.admit)) return fail("invalid pending ADMIT");
    auto request = with_bearer_token(
        post_json(link_url(c.session.origin, c.in.pending.link_id, "/approve"), serialize_approve_request(retry)),
        c.session);
    auto credential = exchange_record<records::BootstrapCredential>(
        *c.session.transport, std::move(request),
        {"approve device link", "device link approval rejected", "decode approved device link"});
    if (!credential) return fail(std::move(credential.error()));
    retry.credential = std::move(*credential);
    return {};
}

}  // namespace

// The body depends on nothing but the retry state, so a repeated approval carries the same
// idempotency key, ADMIT and signatures as the first one.
std::string serialize_approve_request(const ApprovalRetryState& r) {
    std::string body;
    records::JsonWriter(body)
        .begin_object()
        .string("idempotency_key", r.idempotency_key.to_string())
        .string("issuer_approval", b64(r.issuer_approval))
        .string("admit_transition_body", b64(dt::encode_transition(r.admit.record)))
        .string("admit_transition_signature", b64(r.admit.signature))
        .string("challenge_id", r.challenge_id.to_string())
        .string("presence_signature", b64(r.presence_signature))
        .end_object();
    return body;
}

// `retry` belongs to the caller and outlives a failed run. It keeps the signed approval, the
// credential and the encrypted credential frame, each filled in once and reused, so a later call
// resumes with the same values instead of asking for a second approval. The claim is still fetched
// and checked anew on each call.
Status run_issuer_approval(const IssuerApprovalInput& in, LinkNoiseSession& link,
                           std::optional<ApprovalRetryState>& retry) {
    auto session = MultiDeviceSession::create(in.store, in.origin, in.access_token, in.device_id, in.transport);
    if (!session) return fail(std::move(session.error()));
    auto state = load_identity(in.store, in.state_key, "local identity is unavailable");
    if (!state) return fail(std::move(state.error()));
    auto roster = trust_store::load_verified_trust_chain(in.store);
    if (!roster) return fail(std::move(roster.error()));
    if (!*roster) return fail("verified roster is unavailable");
    const dt::LinkTranscript& transcript = link.transcript;
    IssuerContext c{in, *session, link, transcript, dt::link_transcript_hash(transcript)};
    const auto& crypto_state = *state;
    auto sign = [&](dt::ByteView m) { return crypto::sign_with_device_key(crypto_state, m); };

    auto summary = wait_for_claim(c);
    if (!summary) return fail(std::move(summary.error()));
    auto target = check_claim(c, *summary);
    if (!target) return fail(std::move(target.error()));
    // The issuer takes the head from its own verified roster, while the target uses the one in the
    // transcript. The two key setup proofs agree only if these are equal, so an issuer whose chain
    // has moved since the handshake is stopped at the target's proof check.
    const Hash32 head = (*roster)->checkpoint.head_hash;

    if (!retry) {
        auto admit = build_admit_transition(**roster, in.device_id, target->bundle, c.transcript_hash,
                                            static_cast<std::uint64_t>(clamp_now(in.clock)), sign);
        if (!admit) return fail(std::move(admit.error()));
        // Ties the approval to this handshake, to the target's proof and to the chain head that
        // the ADMIT extends.
        const auto approval = sign(dt::issuer_approval_hash(c.transcript_hash, target->pop, head));
        auto challenge = create_presence_challenge(*session, clamp_now(in.clock));
        if (!challenge) return fail(std::move(challenge.error()));
        // Filled completely before it is moved into `retry`, so an earlier failure leaves `retry`
        // empty and the next run starts the approval over.
        ApprovalRetryState fresh;
        fresh.admit = std::move(*admit);
        fresh.idempotency_key = records::Uuid::random_v4();
        fresh.issuer_approval = approval;
        fresh.challenge_id = challenge->challenge_id;
        fresh.presence_signature = sign(challenge->message);
        retry = std::move(fresh);
    }
    // With a credential already in hand the server has approved, and the request is skipped.
    if (!retry->credential)
        if (auto approved = approve_on_server(c, *retry); !approved) return approved;

    auto credential = decode_exact<32>(retry->credential->bootstrap_credential);
    if (!credential) return fail(std::move(credential.error()));
    auto expires = records::parse_rfc3339_strict(retry->credential->expires_at);
    if (!expires) return fail(std::move(expires.error()));

    // The ciphertext itself is kept. A later run resends the same bytes, where encrypting again
    // would move the Noise message counter past the one the target expects.
    if (!retry->key_setup_frame) {
        // The expiry travels as an unsigned number, so a time before the epoch is raised to 0
        // before the cast; the target then sees it as already expired.
        auto frame = encrypt_message(link.transport,
                                     dt::BootstrapCredentialMessage{*credential, static_cast<std::uint64_t>(
                                                                                     std::max<std::int64_t>(0, expires->unix_ms()))},
                                     transcript.link_id, c.transcript_hash);
        if (!frame) return fail(std::move(frame.error()));
        retry->key_setup_frame = std::move(*frame);
    }
    // The exchange from here on, as relay number and message kind: issuer 2 carries kind 1, target
    // 3 kind 2, issuer 3 kind 3, target 4 kind 4, issuer 4 kind 5.
    if (auto sent = issuer_send_frame(c, *retry->key_setup_frame, 2); !sent) return sent;
    // The target answers with the SHA-256 of the credential, which shows that it decrypted the
    // right 32 bytes without sending them back.
    const auto ack_expected = primitives::sha256(*credential);

    auto ack_frame = issuer_wait_frame(c, 3, "bootstrap acknowledgement expired");
    if (!ack_frame) return fail(std::move(ack_frame.error()));
    auto ack = open_message(link.transport, *ack_frame, 2, transcript.link_id, c.transcript_hash);
    if (!ack) return fail(std::move(ack.error()));
    if (field32(*ack, kLinkMessageHeadSize) != std::optional<Hash32>(ack_expected))
        return fail("bootstrap acknowledgement mismatch");

    // A new challenge for each run makes the proofs below specific to it; an answer computed for
    // an earlier challenge does not match.
    dt::Key32 challenge{};
    primitives::random_bytes(challenge);
    // The order of the two roles is part of the proof. The target's answer has them swapped, so
    // the issuer's own proof sent back to it does not pass as the target's.
    const auto issuer_proof = dt::key_setup_proof(c.transcript_hash, challenge, head, dt::kIssuerRole, dt::kTargetRole);
    auto setup = encrypt_message(link.transport, dt::IssuerKeySetupMessage{challenge, issuer_proof}, transcript.link_id,
                                 c.transcript_hash);
    if (!setup) return fail(std::move(setup.error()));
    if (auto sent = issuer_send_frame(c, *setup, 3); !sent) return sent;

    auto answer_frame = issuer_wait_frame(c, 4, "key setup response expired");
    if (!answer_frame) return fail(std::move(answer_frame.error()));
    auto answer = open_message(link.transport, *answer_frame, 4, transcript.link_id, c.transcript_hash);
    if (!answer) return fail(std::move(answer.error()));
    const auto target_proof = dt::key_setup_proof(c.transcript_hash, challenge, head, dt::kTargetRole, dt::kIssuerRole);
    // The answer holds the echoed challenge first and the target's proof 32 bytes later. Both must
    // match, and a message too short for either fails here too.
    if (field32(*answer, kLinkMessageHeadSize) != std::optional<Hash32>(challenge) ||
        field32(*answer, kLinkMessageHeadSize + 32) != std::optional<Hash32>(target_proof))
        return fail("target key setup response mismatch");

    // Tells the target which bundle is admitted and on top of which head. The ADMIT takes the next
    // place in the chain: a transcript at sequence 7 announces 8.
    auto notice = encrypt_message(
        link.transport, dt::AdmitNoticeMessage{transcript.target_bundle_hash, head, transcript.trust_sequence + 1},
        transcript.link_id, c.transcript_hash);
    if (!notice) return fail(std::move(notice.error()));
    return issuer_send_frame(c, *notice, 4);
}

// ---- target ----

namespace {

// The target's counterpart of IssuerContext. Its references point into the input that
// run_target_confirm holds by value, so it is valid only during that call.
struct TargetContext {
    const TargetConfirmInput& in;
    LinkNoiseSession& link;
    const dt::LinkTranscript& transcript;
    const ManualLinkCode& code;
    Hash32 transcript_hash{};
};

// Waits for the relay frame numbered `after + 1` and opens it as `kind`. The first call, with 1
// and 1, takes relay frame 2 and expects the credential message in it.
Result<Bytes> target_receive(const TargetContext& c, std::uint16_t after, std::uint8_t kind) {
    auto frame = wait_for_link_protocol(c.code, after, static_cast<std::uint16_t>(after + 1), c.in.transports, c.in.clock);
    if (!frame) return fail(std::move(frame.error()));
    return open_message(c.link.transport, *frame, kind, c.code.link_id, c.transcript_hash);
}

// Encrypts before sending, so the transport has moved on even when the relay refuses the frame.
Status target_send(const TargetContext& c, const dt::LinkMessageBody& body, std::uint16_t relay_sequence) {
    auto frame = encrypt_message(c.link.transport, body, c.code.link_id, c.transcript_hash);
    if (!frame) return fail(std::move(frame.error()));
    auto sent = send_target_relay_frame(c.code, *frame, relay_sequence, clamp_now(c.in.clock), c.in.transports);
    if (!sent) return fail(std::move(sent.error()));
    return {};
}

// Asks the caller's factory for a transport. The claim gets one of its own; the server calls after
// the relay exchange share a second one.
Result<std::shared_ptr<HttpTransport>> fresh_transport(const TargetConfirmInput& in) { return in.transports(); }

// The bundle, transcript hash and PoP written here are what the issuer reads back from the server
// in check_claim. Name and platform go through the label cleaner first, with limits of 80 and 32.
std::string claim_body(const TargetContext& c, const DeliveryKeyBundle& bundle, const dt::Signature64& pop) {
    std::string body;
    records::JsonWriter(body)
        .begin_object()
        .string("target_bundle", b64(dt::encode_bundle(bundle)))
        .string("transcript_hash", b64(c.transcript_hash))
        .string("target_pop", b64(pop))
        .string("name", sanitize_device_label(c.in.link.display_name, 80))
        .string("platform", sanitize_device_label(c.in.platform, 32))
        .end_object();
    return body;
}

// The ADMIT comes from the server, so every value the channel already fixed is compared: account,
// issuer, this device's id and keys, and the handshake. It must directly follow the transcript's
// head, so sequence 7 there requires 8 here, and an admission leaves the revocation epoch as it
// was.
bool admit_matches_channel(const dt::TrustTransitionRecord& r, const dt::LinkTranscript& t,
                           const DeliveryKeyBundle& bundle, const Hash32& transcript_hash) {
    return r.kind == dt::TransitionKind::Admit && r.account_id == t.account_id &&
           r.actor_device_id == t.issuer_device_id && r.subject_device_id == bundle.device_id &&
           r.subject_signing_key == bundle.signing_key && r.subject_olm_key == bundle.olm_key &&
           r.parent_hash == t.trust_head_hash && r.sequence == t.trust_sequence + 1 &&
           r.revocation_epoch == t.revocation_epoch && r.transcript_hash == transcript_hash;
}

}  // namespace

// The order of the steps carries the proof: the credential is used with the server only after the
// issuer has proved itself and confirmed the admission, and session and account are stored only
// after the server's answer matches the ADMIT. A failure before the first save leaves neither of
// them written.
Result<JoinedDevice> run_target_confirm(TargetConfirmInput in) {
    auto state = load_identity(in.store, in.state_key, kTargetIdentityUnavailable);
    if (!state) return fail(std::move(state.error()));
    auto bundle = own_bundle(*state);
    if (!bundle) return fail(std::move(bundle.error()));
    const auto& crypto_state = *state;
    auto sign = [&](dt::ByteView m) { return crypto::sign_with_device_key(crypto_state, m); };

    LinkNoiseSession& link = in.link.session;
    const dt::LinkTranscript& t = link.transcript;
    const ManualLinkCode& code = in.link.code;
    TargetContext c{in, link, t, code, dt::link_transcript_hash(t)};
    const auto bundle_hash = dt::bundle_hash(*bundle);
    // Signed over the bundle hash in the transcript; the binding check below makes sure that it is
    // this device's own before the PoP is sent.
    const auto pop = sign(dt::target_pop_hash(c.transcript_hash, t.target_bundle_hash));

    auto origin_hash = dt::origin_hash(code.origin);
    if (!origin_hash) return fail(dt::to_error(origin_hash.error()));
    // The transcript must agree with the link code the user entered and with this device's current
    // keys. A code for another account, link or origin, or an identity changed since the
    // handshake, stops here before anything reaches the server.
    if (t.account_id != code.account_id || t.link_id != code.link_id || t.target_device_id != bundle->device_id ||
        t.target_bundle_hash != bundle_hash || t.origin_hash != *origin_hash)
        return fail("target claim transcript binding mismatch");

    // Claim.
    {
        auto transport = fresh_transport(in);
        if (!transport) return fail(std::move(transport.error()));
        auto request = post_json(link_url(code.origin, code.link_id, "/claim"), claim_body(c, *bundle, pop));
        // The device has no access token yet, so the capability from the link code is what
        // authorizes the claim.
        request.headers.push_back({"x-link-capability", b64(code.capability), true});
        auto claimed = exchange(**transport, std::move(request), {"claim target device link", "target device claim rejected"});
        if (!claimed) return fail(std::move(claimed.error()));
    }

    // The credential.
    auto first = target_receive(c, 1, 1);
    if (!first) return fail(std::move(first.error()));
    // After the head come 32 bytes of credential and then 8 bytes of expiry in milliseconds.
    const auto credential = field32(*first, kLinkMessageHeadSize);
    if (!credential) return fail(std::string(kBadCredential));
    const auto expires_at_ms = field_u64(*first, kLinkMessageHeadSize + 32);
    if (!expires_at_ms) return fail(std::string(kBadCredential));
    // The expiry instant itself already counts as expired.
    if (static_cast<std::uint64_t>(clamp_now(in.clock)) >= *expires_at_ms) return fail(std::string(kCredentialExpired));
    // Used twice: as the acknowledgement to the issuer now, and inside the consume signature
    // later.
    const auto credential_ack = primitives::sha256(*credential);
    const std::string credential_text = b64(*credential);
    if (auto sent = target_send(c, dt::BootstrapAckMessage{credential_ack}, 3); !sent) return fail(std::move(sent.error()));

    // The issuer's challenge.
    auto second = target_receive(c, 2, 3);
    if (!second) return fail(std::move(second.error()));
    const auto challenge = field32(*second, kLinkMessageHeadSize);
    const auto issuer_proof = field32(*second, kLinkMessageHeadSize + 32);
    if (!challenge || !issuer_proof) return fail(std::string(kBadKeySetupChallenge));
    // Recomputes the proof the issuer should have made, with the issuer's role first. A mismatch
    // means a different transcript, challenge or trust head, and the target must not answer with
    // its own proof.
    if (dt::key_setup_proof(c.transcript_hash, *challenge, t.trust_head_hash, dt::kIssuerRole, dt::kTargetRole) !=
        *issuer_proof)
        return fail(std::string(kIssuerProofMismatch));
    const auto target_proof =
        dt::key_setup_proof(c.transcript_hash, *challenge, t.trust_head_hash, dt::kTargetRole, dt::kIssuerRole);
    if (auto sent = target_send(c, dt::TargetKeySetupMessage{*challenge, target_proof}, 4); !sent)
        return fail(std::move(sent.error()));

    // What the admission will be.
    auto third = target_receive(c, 3, 5);
    if (!third) return fail(std::move(third.error()));
    // Bundle and head must be those of the transcript. The sequence that the ADMIT takes is
    // checked later, against the record itself, in admit_matches_channel.
    if (field32(*third, kLinkMessageHeadSize) != std::optional<Hash32>(t.target_bundle_hash) ||
        field32(*third, kLinkMessageHeadSize + 32) != std::optional<Hash32>(t.trust_head_hash))
        return fail(std::string(kKeySetupConfirmMismatch));

    auto transport = fresh_transport(in);
    if (!transport) return fail(std::move(transport.error()));
    // The access token arrives only with the consume answer. Until then the requests made over
    // this session carry the bootstrap credential, and a second session is created for the trust
    // refresh.
    auto session = MultiDeviceSession::create(in.store, code.origin, "", bundle->device_id, *transport);
    if (!session) return fail(std::move(session.error()));
    {
        // One signature over the transcript, the challenge and both proofs, so the server receives
        // the finished key setup as a whole and not as separate values.
        const auto signature = sign(dt::key_setup_ack_hash(c.transcript_hash, *challenge, *issuer_proof, target_proof));
        std::string body;  // keys in byte order
        records::JsonWriter(body)
            .begin_object()
            .string("bootstrap_credential", credential_text)
            .string("challenge", b64(*challenge))
            .string("issuer_proof", b64(*issuer_proof))
            .string("target_proof", b64(target_proof))
            .string("target_signature", b64(signature))
            .string("transcript_hash", b64(c.transcript_hash))
            .end_object();
        auto acked = exchange(*session->transport, post_json(link_url(code.origin, code.link_id, "/key-setup"), body),
                              {"acknowledge device key setup", "device key setup acknowledgement rejected"});
        if (!acked) return fail(std::move(acked.error()));
    }

    net::Request admit_request;
    // The hash can stand in the query unescaped, because base64url without padding uses only
    // letters, digits, "-" and "_".
    admit_request.url = link_url(code.origin, code.link_id, "/pending-admit?transcript_hash=" + b64(c.transcript_hash));
    admit_request.headers.push_back({std::string(kCredentialHeader), credential_text, true});
    auto pending = exchange_record<records::PendingAdmit>(*session->transport, std::move(admit_request),
                                                          {"fetch pending ADMIT", "pending ADMIT rejected", "decode pending ADMIT"});
    if (!pending) return fail(std::move(pending.error()));
    auto admit = parse_wire_transition(pending->transition_body, pending->transition_signature);
    if (!admit) return fail(std::move(admit.error()));
    if (!admit_matches_channel(admit->record, t, *bundle, c.transcript_hash)) return fail(std::string(kAdmitMismatch));
    // This hash is the head the chain must have once the ADMIT is applied; the boundary in the
    // consume answer is compared with it.
    const auto admit_hash = dt::transition_hash(*admit);
    const auto consume_signature = sign(dt::target_consume_hash(code.link_id, credential_ack, admit_hash));
    if (!dt::verify_transition_signature(*admit)) return fail("invalid pending ADMIT");

    std::string consume_text;  // keys in byte order
    // The expected values describe the chain just before the ADMIT: for a record with sequence 8
    // they name sequence 7 and the record's parent hash. The idempotency key is the ADMIT's own
    // nonce, so it stays the same for the same admission.
    records::JsonWriter(consume_text)
        .begin_object()
        .string("bootstrap_credential", credential_text)
        .string("expected_head_hash", b64(admit->record.parent_hash))
        .integer("expected_revocation_epoch", admit->record.revocation_epoch)
        .integer("expected_sequence", admit->record.sequence - 1)
        .string("idempotency_key", records::Uuid(admit->record.nonce).to_string())
        .string("target_consume_signature", b64(consume_signature))
        .string("transition_body", b64(dt::encode_transition(admit->record)))
        .string("transition_signature", b64(admit->signature))
        .end_object();
    const Texts consume_texts{"consume device link", "device link consumption rejected", "decode linked-device credentials"};
    // Built once and const, so that both sends below use the same request.
    const auto consume_request = post_json(link_url(code.origin, code.link_id, "/consume"), consume_text);
    auto response = session->transport->send(consume_request);
    if (!response) {
        // The answer may be lost after the server consumed the link: the same body under the
        // same idempotency key asks again, once.
        response = session->transport->send(consume_request);
    }
    // Only a missing answer leads to the second send. An HTTP refusal is an answer and is reported
    // without another try.
    if (!response) return fail(std::move(response.error()).context(consume_texts.transport));
    if (response->status >= 400 && response->status <= 599)
        return fail(Error(kind_of_status(response->status), "HTTP status " + std::to_string(response->status)).context(consume_texts.rejected));
    auto credentials = records::parse<records::LinkedDeviceCredentials>(response->body);
    if (!credentials) return fail(std::move(credentials.error()).context(consume_texts.decode));

    constexpr const char* kBoundaryMismatch = "linked-device credential boundary mismatch";
    // The credentials must be for the admitted device, at exactly the ADMIT's place in the chain;
    // the head hash and revocation epoch are compared below. Nothing has been stored up to this
    // point.
    if (credentials->device_id != admit->record.subject_device_id ||
        credentials->boundary.sequence != admit->record.sequence)
        return fail(kBoundaryMismatch);
    auto boundary_head = decode_hash32(credentials->boundary.head_hash);
    if (!boundary_head) return fail(std::move(boundary_head.error()));
    if (*boundary_head != admit_hash || credentials->boundary.revocation_epoch != admit->record.revocation_epoch)
        return fail(kBoundaryMismatch);

    records::StoredSession stored{1, credentials->access_token, credentials->refresh_token,
                                  credentials->access_expires_at, credentials->refresh_expires_at};
    // The callback is optional. When it is set, the session is saved before the account, and a
    // failure ends the join with no local account written.
    if (in.save_session)
        if (auto saved = in.save_session(stored); !saved) return fail(std::move(saved.error()));
    if (auto saved = cs::save_local_account(in.store, cs::LocalAccount{cs::Uuid(t.account_id), credentials->device_id,
                                                                        in.link.display_name});
        !saved)
        return fail(std::move(saved.error()));
    // Uses the new access token and device id, which the trust refresh needs to fetch the chain
    // and the device list.
    auto signed_in = MultiDeviceSession::create(in.store, code.origin, credentials->access_token,
                                                credentials->device_id, *transport);
    if (!signed_in) return fail(std::move(signed_in.error()));
    auto refreshed = refresh_trust_chain(*signed_in);
    // Session and account are already saved when this fails, so the error does not mean that the
    // device was not admitted.
    if (!refreshed) return fail(std::move(refreshed.error()));
    return JoinedDevice{in.link.display_name, t.account_id, credentials->device_id, std::move(stored)};
}

// ---- revocation ----

Result<TrustRefreshResult> run_deactivate_device(const DeactivateInput& in) {
    // Signs a REVOKE on top of the stored roster, has the server apply it, and refreshes the trust
    // chain. Without a verified roster there is no head to build on, so the call ends before it
    // contacts the server.
    auto roster = trust_store::load_verified_trust_chain(in.store);
    if (!roster) return fail(std::move(roster.error()));
    if (!*roster) return fail("verified device roster is unavailable");
    auto state = load_identity(in.store, in.state_key);
    if (!state) return fail(std::move(state.error()));
    auto session = MultiDeviceSession::create(in.store, in.origin, in.access_token, in.device_id, in.transport);
    if (!session) return fail(std::move(session.error()));
    auto challenge = create_presence_challenge(*session, clamp_now(in.clock));
    if (!challenge) return fail(std::move(challenge.error()));
    const auto& crypto_state = *state;
    auto sign = [&](dt::ByteView m) { return crypto::sign_with_device_key(crypto_state, m); };
    auto revoke = build_revocation_transition(**roster, in.device_id, in.revoked_device_id, dt::kReasonSiblingRevoked,
                                              static_cast<std::uint64_t>(clamp_now(in.clock)), sign);
    if (!revoke) return fail(std::move(revoke.error()));
    // Signs the server's challenge with the device key, so the request carries a fresh signature
    // beside the one on the transition.
    const auto presence = sign(challenge->message);
    // Read again after the roster load and the challenge request. If the pin has moved in between,
    // the transition's parent is no longer its head and the check below stops the revocation.
    auto pin = trust_store::load_trust_checkpoint(in.store);
    if (!pin) return fail(std::move(pin.error()));
    if (!*pin) return fail("verified roster required before revocation");
    const auto& r = revoke->record;
    if (r.kind != dt::TransitionKind::Revoke || r.subject_device_id != in.revoked_device_id ||
        r.actor_device_id != in.device_id || r.parent_hash != (*pin)->head_hash)
        return fail("revocation transition is not bound to the verified roster");
    if (!dt::verify_transition_signature(*revoke)) return fail("invalid local revocation signature");

    std::string body;
    // The expected values come from the pin, so they describe the chain before the REVOKE. The
    // transition's nonce doubles as the idempotency key.
    records::JsonWriter(body)
        .begin_object()
        .string("idempotency_key", records::Uuid(r.nonce).to_string())
        .integer("expected_sequence", (*pin)->sequence)
        .string("expected_head_hash", b64((*pin)->head_hash))
        .integer("expected_revocation_epoch", (*pin)->revocation_epoch)
        .string("transition_body", b64(dt::encode_transition(r)))
        .string("transition_signature", b64(revoke->signature))
        .string("challenge_id", challenge->challenge_id.to_string())
        .string("presence_signature", b64(presence))
        .string("reason", "deactivate")
        .end_object();
    auto request = with_bearer_token(
        post_json(in.origin + "/v2/account/devices/" + in.revoked_device_id.to_string() + "/revoke", body), *session);
    auto response = exchange(*session->transport, std::move(request), {"revoke account device", "device revocation rejected"});
    if (!response) return fail(std::move(response.error()));
    auto answer = records::parse_value(response->body);
    if (!answer) return fail(std::move(answer.error()).context("decode device revocation response"));
    // The boundary is read only to confirm that the answer has the right form. The new trust state
    // comes from the refresh, which verifies the chain itself.
    auto boundary = records::revocation_boundary_of(*answer);
    if (!boundary) return fail(std::move(boundary.error()));
    return refresh_trust_chain(*session);
}

}  // namespace quoralin::multi_device

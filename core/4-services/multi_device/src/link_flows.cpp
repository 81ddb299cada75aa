/*
 * Drives both ends of linking a new device to an account. The issuer makes sure a trust checkpoint
 * is pinned, registers a link with the server, shows its code through a callback, then answers a
 * three-message Noise handshake carried by relay frames. The target loads or creates its identity
 * and starts that handshake from the typed code. Each side numbers its own frames from 1: the
 * target sends messages 1 and 3 as its frames 1 and 2, the issuer sends message 2 as its frame 1.
 * Waiting means polling until a frame, a failure or the link's expiry.
 */
#include "quoralin/multi_device/link_flows.hpp"

#include <thread>

#include <quoralin/records/json_writer.hpp>

#include "quoralin/crypto/identity.hpp"
#include "quoralin/crypto/snapshot.hpp"
#include "link_refusal.hpp"
#include "local_identity.hpp"
#include "quoralin/multi_device/bootstrap.hpp"
#include "quoralin/multi_device/trust_store.hpp"
#include "quoralin/multi_device/trust_sync.hpp"
#include "quoralin/records/json.hpp"
#include "quoralin/records/time.hpp"
#include "quoralin/records/uuid.hpp"
#include "quoralin/store/account.hpp"
#include "quoralin/multi_device/trust_names.hpp"
#include "quoralin/primitives/random.hpp"
#include "quoralin/device_trust/labeled_hash.hpp"
#include "quoralin/device_trust/origin.hpp"

namespace quoralin::multi_device {
namespace {

namespace cs = client_core::store;

// Loading can fail, or succeed with nothing pinned; the second case becomes a failure carrying the
// caller's text, so callers need no further test.
Result<TrustCheckpoint> require_checkpoint(const cs::ClientStore& store, const char* missing) {
    auto pin = trust_store::load_trust_checkpoint(store);
    if (!pin) return fail(std::move(pin.error()));
    if (!*pin) return fail(missing);
    return **pin;
}

// The account has no chain yet: found it with this device's genesis, then pin it.
Status found_chain(const IssuerLinkInput& in, const MultiDeviceSession& session) {
    auto account = cs::load_local_account(in.store);
    if (!account) return fail(std::move(account.error()));
    if (!*account) return fail("local account is unavailable");
    auto state = load_identity(in.store, in.state_key);
    if (!state) return fail(std::move(state.error()));
    auto bundle = own_bundle(*state);
    if (!bundle) return fail(std::move(bundle.error()));
    const auto& crypto_state = *state;
    // A clock before 1970 gives a negative time, which the unsigned cast would turn into a huge
    // one, so it is raised to 0 first.
    auto genesis = build_local_genesis((*account)->user_id, *bundle,
                                       static_cast<std::uint64_t>(std::max<std::int64_t>(0, in.clock.now_ms())),
                                       [&](device_trust::ByteView m) { return crypto::sign_with_device_key(crypto_state, m); });
    if (!genesis) return fail(std::move(genesis.error()));
    if (auto made = create_trust_genesis(session, *genesis, in.name, in.platform); !made) return made;
    // The genesis has to exist on the server before this refresh can pin it; run_issuer_begin_link
    // then loads the checkpoint from the store.
    auto refreshed = refresh_trust_chain(session);
    if (!refreshed) return fail(std::move(refreshed.error()));
    return {};
}

Result<records::CreateDeviceLinkResponse> post_link(const MultiDeviceSession& session, std::string body) {
    net::Request request;
    request.method = "POST";
    request.url = session.origin + "/v2/device-links";
    request.json(std::move(body));
    auto response = session.transport->send(with_bearer_token(std::move(request), session));
    if (!response) return fail(std::move(response.error()).context("create device link"));
    if (response->status >= 400 && response->status <= 599) {
        // Asked before the general mapping, so a 409 whose body names the device limit keeps its
        // own error kind; other refusals are classed by status alone.
        if (auto limit = device_limit_refusal(*response)) return fail(std::move(*limit));
        return fail(Error(kind_of_status(response->status), "HTTP status " + std::to_string(response->status)).context("device link rejected"));
    }
    auto parsed = records::parse<records::CreateDeviceLinkResponse>(response->body);
    if (!parsed) return fail(std::move(parsed.error()).context("decode device link"));
    return std::move(*parsed);
}

// Accepts the answer only if it echoes our link as pending, expires within the allowed time after
// the request, and names the same sequence, epoch and head as the pin we sent. A server on another
// chain state is thereby refused before a code is shown. expires_ms is set before its range is
// tested, so it means something only on success.
Status check_link_answer(const records::CreateDeviceLinkResponse& answer, const device_trust::Uuid& link_id,
                         std::int64_t request_ms, const TrustCheckpoint& pin, std::int64_t& expires_ms) {
    auto expires = records::parse_rfc3339_strict(answer.expires_at);
    if (!expires) return fail(std::move(expires.error()).context("invalid device link expiry"));
    constexpr const char* kInvalid = "invalid device link response";
    if (answer.link_id != link_id || answer.state != records::DeviceLinkStatus::pending) return fail(kInvalid);
    expires_ms = expires->unix_ms();
    if (!(request_ms < expires_ms && expires_ms <= request_ms + kMaxExpiryAheadMs)) return fail(kInvalid);
    if (answer.trust.sequence != pin.sequence || answer.trust.revocation_epoch != pin.revocation_epoch)
        return fail(kInvalid);
    auto head = decode_hash32(answer.trust.head_hash);
    if (!head) return fail(std::move(head.error()));
    if (*head != pin.head_hash) return fail(kInvalid);
    return {};
}

// Polls as issuer until the target's frame after `after` arrives or the link expires.
Result<Bytes> issuer_wait(const IssuerLinkInput& in, const MultiDeviceSession& session, const device_trust::Uuid& link,
                          std::uint16_t after, const Hash32& cap, const Hash32& origin, std::int64_t expires_ms) {
    while (true) {
        // One reading serves both the expiry test and the poll, so the two cannot disagree about
        // whether the link is still open.
        const auto now = in.clock.now_ms();
        if (now >= expires_ms) return fail("Noise handshake expired");
        auto relay = poll_issuer_relay(session, link, after, cap, origin, now);
        if (!relay) {
            // The server's clock ended the link before ours did.
            if (link_expired_on_server(relay.error())) return fail("Noise handshake expired");
            return fail(std::move(relay.error()));
        }
        if (!relay->frames.empty()) return std::move(relay->frames.front().second);
        in.clock.sleep(kRelayPollInterval);
    }
}

// Polls as target until `accept` finds its frame. The relay's expiry is known from every
// answer; it is checked after each wait, and a poll refused once it has passed counts as
// expired too, so an idle link ends with `expired_text` rather than with the relay check or
// the server refusing an answer that has run out.
Result<Bytes> target_wait(const ManualLinkCode& code, std::uint16_t after, const TransportFactory& transports,
                          const LinkClock& clock, std::string_view expired_text,
                          const std::function<const Bytes*(const CheckedRelay&)>& accept) {
    std::optional<std::int64_t> known_expiry;
    while (true) {
        auto relay = poll_target_relay(code, after, clock.now_ms(), transports);
        if (!relay) {
            // A link that ran out while the poll was under way is refused for that reason.
            if (known_expiry && clock.now_ms() >= *known_expiry) return fail(std::string(expired_text));
            if (link_expired_on_server(relay.error())) return fail(std::string(expired_text));
            return fail(std::move(relay.error()));
        }
        known_expiry = relay->expires_at_ms;
        // Tested before the expiry, so a frame fetched by the last poll still counts. The pointer
        // may lead into `relay`, so the bytes are copied out before this turn ends.
        if (const Bytes* found = accept(*relay)) return *found;
        if (clock.now_ms() >= relay->expires_at_ms) return fail(std::string(expired_text));
        clock.sleep(kRelayPollInterval);
        if (clock.now_ms() >= relay->expires_at_ms) return fail(std::string(expired_text));
    }
}

}  // namespace

// The flows here read time and sleep only through this pair, so a caller can replace both
// together, and waiting then follows the replaced time.
LinkClock system_link_clock() {
    return {[] { return static_cast<std::int64_t>(system_now_ms()); },
            [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

std::string_view device_platform() {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#else
    return "linux";
#endif
}

// Hashes and the signature go out as base64url text and ids in their text form, since JSON has no
// byte type. The raw capability is not among the fields, only its hash.
std::string serialize(const CreateDeviceLinkRequest& r) {
    std::string body;
    records::JsonWriter(body)
        .begin_object()
        .string("idempotency_key", r.idempotency_key.to_string())
        .string("link_id", r.link_id.to_string())
        .string("capability_hash", records::base64url_encode(r.capability_hash))
        .string("origin_hash", records::base64url_encode(r.origin_hash))
        .integer("expected_sequence", r.expected_sequence)
        .string("expected_head_hash", records::base64url_encode(r.expected_head_hash))
        .integer("expected_revocation_epoch", r.expected_revocation_epoch)
        .integer("expires_in_seconds", r.expires_in_seconds)
        .string("challenge_id", r.challenge_id.to_string())
        .string("presence_signature", records::base64url_encode(r.presence_signature))
        .end_object();
    return body;
}

// Order matters: the chain must be pinned before the request can name it, the server must accept
// the link before its code is shown, and the code must be out before waiting makes sense, because
// the target's first message is built from it. A failure at one step ends the run there.
Result<IssuerLinkResult> run_issuer_begin_link(const IssuerLinkInput& in) {
    auto session = MultiDeviceSession::create(in.store, in.origin, in.access_token, in.device_id, in.transport);
    if (!session) return fail(std::move(session.error()));
    auto pin = trust_store::load_trust_checkpoint(in.store);
    if (!pin) return fail(std::move(pin.error()));
    if (!*pin)
        if (auto founded = found_chain(in, *session); !founded) return fail(std::move(founded.error()));

    auto state = load_identity(in.store, in.state_key);
    if (!state) return fail(std::move(state.error()));
    auto challenge = create_presence_challenge(*session, in.clock.now_ms());
    if (!challenge) return fail(std::move(challenge.error()));
    // Read after the challenge round trip and before the post, so check_link_answer measures the
    // expiry from the moment of the request.
    const std::int64_t request_ms = in.clock.now_ms();
    CreateDeviceLinkRequest request;
    request.presence_signature = crypto::sign_with_device_key(*state, challenge->message);
    PendingDeviceLink pending;
    // Capability and id are drawn anew for each run, so a code from an earlier run does not fit
    // this link.
    primitives::random_bytes(pending.capability);
    pending.link_id = records::Uuid::random_v4();

    // Loaded again because found_chain may just have written it. The same copy fills the request
    // and checks the answer, so both speak of one chain state.
    auto checkpoint = require_checkpoint(in.store, "verified roster required before linking");
    if (!checkpoint) return fail(std::move(checkpoint.error()));
    auto origin_hash = device_trust::origin_hash(in.origin);
    if (!origin_hash) return fail(device_trust::to_error(origin_hash.error()));
    request.idempotency_key = records::Uuid::random_v4();
    request.link_id = pending.link_id;
    request.capability_hash = device_trust::capability_hash(checkpoint->account_id, pending.link_id, pending.capability);
    request.origin_hash = *origin_hash;
    request.expected_sequence = checkpoint->sequence;
    request.expected_head_hash = checkpoint->head_hash;
    request.expected_revocation_epoch = checkpoint->revocation_epoch;
    request.challenge_id = challenge->challenge_id;
    auto answer = post_link(*session, serialize(request));
    if (!answer) return fail(std::move(answer.error()));
    if (auto ok = check_link_answer(*answer, pending.link_id, request_ms, *checkpoint, pending.expires_at_ms); !ok)
        return fail(std::move(ok.error()));

    auto code = encode_manual_link_code(in.origin, checkpoint->account_id, pending.link_id, pending.capability);
    if (!code) return fail(std::move(code.error()));
    pending.code = *code;
    // The person needs the code before the target can send anything, so it is handed over before
    // the handshake begins. A missing callback or one that returns false stops the run.
    if (!in.on_pending || !in.on_pending(pending)) return fail("desktop UI is unavailable");
    // Reading back our own text gives the handshake the same fields the target will get from it.
    auto link = parse_manual_link_code(pending.code);
    if (!link) return fail(std::move(link.error()));
    auto bundle = own_bundle(*state);
    if (!bundle) return fail(std::move(bundle.error()));
    // The pin may have moved since the request, and the hello is to describe the chain as stored
    // now, so the first copy is not reused.
    auto latest = require_checkpoint(in.store, "verified trust checkpoint is unavailable");
    if (!latest) return fail(std::move(latest.error()));
    auto handshake = issuer_noise_start(*link, *bundle, *latest, pending.expires_at_ms, in.noise_keys);
    if (!handshake) return fail(std::move(handshake.error()));
    const Hash32 cap = handshake->capability_hash;
    const Hash32 origin = handshake->origin_hash;

    // 0 asks for the target's first frame, and the 1 further down for its second, which carries
    // message 3.
    auto message1 = issuer_wait(in, *session, pending.link_id, 0, cap, origin, pending.expires_at_ms);
    if (!message1) return fail(std::move(message1.error()));
    auto message2 = issuer_read_message1(*handshake, *message1);
    if (!message2) return fail(std::move(message2.error()));
    if (auto sent = send_issuer_relay_frame(*session, pending.link_id, *message2, 1, cap, origin, in.clock.now_ms()); !sent)
        return fail(std::move(sent.error()));
    auto message3 = issuer_wait(in, *session, pending.link_id, 1, cap, origin, pending.expires_at_ms);
    if (!message3) return fail(std::move(message3.error()));
    auto link_session = issuer_read_message3(std::move(*handshake), *message3);
    if (!link_session) return fail(std::move(link_session.error()));
    return IssuerLinkResult{std::move(pending), std::move(*link_session)};
}

// Refuses a store that already holds an account. The identity is stored before the first message
// goes out, so a later attempt with another code appears under the same device id. The result
// holds the session and the bundle; no account is written to the store here.
Result<PendingTargetLink> run_target_connect(const TargetConnectInput& in) {
    auto account = cs::load_local_account(in.store);
    if (!account) return fail(std::move(account.error()));
    if (*account) return fail(std::string(kAccountAlreadyActivated));

    auto snapshot = cs::load_crypto_snapshot(in.store);
    if (!snapshot) return fail(std::move(snapshot.error()));
    std::optional<crypto::DeviceCryptoState> state;
    if (!*snapshot) {
        // First attempt on this device: its identity is made once and kept for later attempts.
        auto created = crypto::create_device_identity(records::Uuid::random_v4());
        if (!created) return fail(std::move(created.error()));
        auto encoded = crypto::encode_crypto_snapshot(*created, in.state_key);
        if (!encoded) return fail(std::move(encoded.error()));
        // Saved with the expectation that no snapshot exists, matching what was just loaded, and
        // before anything is sent, so a failed save stops the run while the identity is still
        // unknown to others.
        if (auto saved = cs::save_crypto_snapshot(
                in.store, cs::SnapshotExpectation::none(),
                std::span(reinterpret_cast<const std::uint8_t*>(encoded->data()), encoded->size()));
            !saved)
            return fail(std::move(saved.error()));
        state.emplace(std::move(*created));
    } else {
        const std::string_view json(reinterpret_cast<const char*>((**snapshot).data()), (**snapshot).size());
        auto decoded = crypto::decode_crypto_snapshot(json, in.state_key);
        if (!decoded) return fail(std::move(decoded.error()));
        state.emplace(std::move(*decoded));
    }
    auto bundle = own_bundle(*state);
    if (!bundle) return fail(std::move(bundle.error()));

    const Hash32 cap = link_capability_hash(in.code);
    auto origin = device_trust::origin_hash(in.code.origin);
    if (!origin) return fail(device_trust::to_error(origin.error()));
    auto handshake = target_noise_start(in.code, *bundle, cap, *origin, in.noise_keys);
    if (!handshake) return fail(std::move(handshake.error()));
    if (auto sent = send_target_relay_frame(in.code, handshake->message1, 1, in.clock.now_ms(), in.transports); !sent) {
        // A code typed after its link ran out: the person is told that, not the relay's refusal.
        if (link_expired_on_server(sent.error())) return fail(std::string(kLinkCodeExpired));
        return fail(std::move(sent.error()));
    }
    // Frame 1 is the issuer's message 2. If the first frame has another number, the wait goes on
    // rather than failing.
    auto message2 = target_wait(in.code, 0, in.transports, in.clock, kLinkCodeExpired, [](const CheckedRelay& r) {
        return !r.frames.empty() && r.frames.front().first == 1 ? &r.frames.front().second : nullptr;
    });
    if (!message2) return fail(std::move(message2.error()));
    auto done = target_read_message2(std::move(*handshake), *message2, bundle->device_id, in.clock.now_ms());
    if (!done) return fail(std::move(done.error()));
    if (auto sent = send_target_relay_frame(in.code, done->message3, 2, in.clock.now_ms(), in.transports); !sent)
        return fail(std::move(sent.error()));
    return PendingTargetLink{in.code, std::move(done->session), in.display_name, *bundle};
}

// Unlike the wait in run_target_connect, this looks through all frames of an answer, not just the
// first. after_sequence stays the same across polls, so wanted_sequence should be greater: with 1
// and 3, an answer holding only frame 2 is passed over and one holding 2 and 3 ends the wait.
Result<Bytes> wait_for_link_protocol(const ManualLinkCode& code, std::uint16_t after_sequence,
                                     std::uint16_t wanted_sequence, const TransportFactory& transports,
                                     const LinkClock& clock) {
    return target_wait(code, after_sequence, transports, clock, kLinkProtocolExpired,
                       [wanted_sequence](const CheckedRelay& r) -> const Bytes* {
                           for (const auto& [sequence, bytes] : r.frames)
                               if (sequence == wanted_sequence) return &bytes;
                           return nullptr;
                       });
}

}  // namespace quoralin::multi_device

/*
 * Carries the device-link and user-presence requests to the server and checks what comes back.
 * Link calls name the link in their path and authenticate either with the session's bearer token,
 * on the issuer side, or with the capability from the manual code, on the target side. Most
 * replies pass through one shared exchange step that sorts failures into transport, rejection and
 * decoding. Relay replies are then checked against the capability and origin hashes the caller
 * expects before any frame is handed on.
 */
#include "quoralin/multi_device/relay.hpp"

#include <limits>

#include "quoralin/records/json.hpp"
#include "quoralin/records/time.hpp"
#include "quoralin/multi_device/trust_names.hpp"
#include "quoralin/device_trust/labeled_hash.hpp"
#include "quoralin/device_trust/origin.hpp"

namespace quoralin::multi_device {
namespace {

constexpr std::string_view kCapabilityHeader = "x-link-capability";

// Adds without overflowing, which would be undefined for signed integers: the limit is tested by
// subtraction before the sum is formed. With a five below the maximum and b = 10, a is greater
// than hi - 10, so the result is clamped to hi.
std::int64_t saturating(std::int64_t a, std::int64_t b) {
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    if (b > 0 && a > hi - b) return hi;
    if (b < 0 && a < lo - b) return lo;
    return a + b;
}

// The origin is joined as it stands, so it must not end in a slash.
std::string link_path(std::string_view origin, const device_trust::Uuid& link_id) {
    return std::string(origin) + "/v2/device-links/" + link_id.to_string();
}

// Error contexts for the three stages at which an exchange can fail: sending, a refusing status,
// and parsing the body.
struct RelayTexts {
    const char* transport;
    const char* rejected;
    const char* decode;
};

// A 410 whose refusal says the link ran out (not cancelled, not used up).
bool gone_as_expired(const net::Response& response) {
    // Any doubt about the body, such as invalid JSON or a message that is not a string, counts as
    // not expired, and the 410 is then reported like other refusals.
    if (response.status != 410) return false;
    auto value = records::parse_value(response.body);
    if (!value || !value->is_object()) return false;
    auto message = value->find("message");
    if (message == value->end() || !message->is_string()) return false;
    const auto text = message->get<std::string>();
    constexpr std::string_view suffix = "expired";
    // The size test keeps the subtraction from wrapping on short texts. The match is exact and
    // case-sensitive: "link expired" passes, while "link expired." and "link cancelled" do not.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Sends one request and parses the answer as T. Failures are tested in a fixed order, and each
// gets the text of its stage, so callers can pass the error on unchanged.
template <typename T>
Result<T> exchange(HttpTransport& transport, net::Request request, const RelayTexts& texts) {
    auto response = transport.send(std::move(request));
    if (!response) return fail(std::move(response.error()).context(texts.transport));
    // This has to come before the general status check, which would otherwise take the 410 and
    // lose the separate expired kind.
    if (gone_as_expired(*response))
        return fail(Error(ErrorKind::expired, std::string(kLinkExpiredOnServer)).context(texts.rejected));
    // Statuses outside 400 to 599, redirects included, go on to the parser and succeed only if the
    // body reads as T.
    if (response->status >= 400 && response->status <= 599)
        return fail(Error(kind_of_status(response->status), "HTTP status " + std::to_string(response->status)).context(texts.rejected));
    auto parsed = records::parse<T>(response->body);
    if (!parsed) return fail(std::move(parsed.error()).context(texts.decode));
    return std::move(*parsed);
}

// What a target needs for one call: a transport, plus the two hashes its relay replies are checked
// against.
struct TargetBinding {
    std::shared_ptr<HttpTransport> transport;
    Hash32 capability_hash{};
    Hash32 origin_hash{};
};

// Derives both hashes from the code itself, so the target compares server replies with what the
// user entered and not with values the server supplied.
Result<TargetBinding> bind_target(const ManualLinkCode& code, const TransportFactory& transports, bool transport_first) {
    TargetBinding out;
    out.capability_hash = link_capability_hash(code);
    auto make = [&]() -> Status {
        auto built = transports();
        if (!built) return fail(std::move(built.error()));
        out.transport = std::move(*built);
        return {};
    };
    // The flag only decides which failure is reported when both the transport and the origin are
    // bad; on success the result is the same either way.
    if (transport_first)
        if (auto ok = make(); !ok) return fail(std::move(ok.error()));
    auto origin = device_trust::origin_hash(code.origin);
    if (!origin) return fail(device_trust::to_error(origin.error()));
    out.origin_hash = *origin;
    if (!transport_first)
        if (auto ok = make(); !ok) return fail(std::move(ok.error()));
    return out;
}

// Shared tail of both poll functions. The after_sequence given here must be the one written into
// the request, because the reply check is told to expect frames following it.
Result<CheckedRelay> poll(HttpTransport& transport, net::Request request, bool peer_is_issuer,
                          std::uint16_t after_sequence, const Hash32& capability_hash, const Hash32& origin_hash,
                          std::int64_t now_ms, const RelayTexts& texts) {
    auto response = exchange<records::NoiseRelayResponse>(transport, std::move(request), texts);
    if (!response) return fail(std::move(response.error()));
    return check_relay_response(std::move(*response), peer_is_issuer, after_sequence, capability_hash, origin_hash,
                                now_ms);
}

// Role and origin are placed in the URL without escaping, so they must already be URL-ready; the
// callers pass a fixed role constant. With after_sequence 3 the query ends in "after_sequence=3".
net::Request poll_request(std::string_view origin, const device_trust::Uuid& link_id, std::string_view role,
                          std::uint16_t after_sequence) {
    net::Request r;
    r.method = "GET";
    r.url = link_path(origin, link_id) + "/noise?receiver_role=" + std::string(role) +
            "&after_sequence=" + std::to_string(after_sequence);
    return r;
}

}  // namespace

// Looks at the error's kind and not its text, so context added on the way up does not matter.
bool link_expired_on_server(const Error& error) { return error.kind() == ErrorKind::expired; }

// Limits are captured by value, and each call of the factory builds a new transport.
TransportFactory https_transport_factory(TransportLimits limits) {
    return [limits] { return make_https_transport(limits); };
}

// Posts one frame and returns the checked reply, which already carries the peer's frames, so a
// sender can learn of an answer without a separate poll.
Result<CheckedRelay> send_relay_frame(HttpTransport& transport, std::string_view origin,
                                      const device_trust::Uuid& link_id, std::string_view sender_role,
                                      std::uint16_t frame_sequence, ByteView frame,
                                      const device_trust::Key32* capability, const std::string* access_token,
                                      const Hash32& expected_capability_hash, const Hash32& expected_origin_hash,
                                      std::int64_t now_ms) {
    // Sequence numbers start at 1, which leaves 0 free to mean "nothing received yet" in
    // after_sequence. Empty and oversized frames are refused before anything reaches the network.
    if (frame_sequence < 1 || frame_sequence > kMaxRelaySequence || frame.empty() || frame.size() > kMaxRelayFrame)
        return fail("invalid outbound Noise relay frame");
    records::NoiseRelayFrame body{std::string(sender_role), frame_sequence, records::base64url_encode(frame)};
    auto text = records::write(body);
    if (!text) return fail(std::move(text.error()).context("send Noise relay frame"));
    net::Request request;
    request.method = "POST";
    request.url = link_path(origin, link_id) + "/noise";
    request.json(std::move(*text));
    // Capability and token are both optional here; the two wrappers below each pass one and null
    // for the other.
    if (capability) {
        request.headers.push_back({std::string(kCapabilityHeader), records::base64url_encode(*capability), true});
    }
    if (access_token) request.bearer(*access_token);
    auto response = exchange<records::NoiseRelayResponse>(
        transport, std::move(request),
        {"send Noise relay frame", "Noise relay frame rejected", "decode Noise relay response"});
    if (!response) return fail(std::move(response.error()));
    // The answer lists the other side's frames from its first one on.
    return check_relay_response(std::move(*response), sender_role == device_trust::kTargetRole, 0,
                                expected_capability_hash, expected_origin_hash, now_ms);
}

// The issuer takes the expected hashes from its caller, since it has no manual code at hand to
// derive them from.
Result<CheckedRelay> send_issuer_relay_frame(const MultiDeviceSession& session, const device_trust::Uuid& link_id,
                                             ByteView frame, std::uint16_t frame_sequence,
                                             const Hash32& capability_hash, const Hash32& origin_hash,
                                             std::int64_t now_ms) {
    return send_relay_frame(*session.transport, session.origin, link_id, device_trust::kIssuerRole, frame_sequence,
                            frame, nullptr, &session.access_token, capability_hash, origin_hash, now_ms);
}

// Builds a transport for this one call. The hashes are computed afresh from the code each time, so
// nothing has to be kept between calls.
Result<CheckedRelay> send_target_relay_frame(const ManualLinkCode& code, ByteView frame, std::uint16_t frame_sequence,
                                             std::int64_t now_ms, const TransportFactory& transports) {
    auto bound = bind_target(code, transports, true);
    if (!bound) return fail(std::move(bound.error()));
    return send_relay_frame(*bound->transport, code.origin, code.link_id, device_trust::kTargetRole, frame_sequence,
                            frame, &code.capability, nullptr, bound->capability_hash, bound->origin_hash, now_ms);
}

Result<CheckedRelay> poll_issuer_relay(const MultiDeviceSession& session, const device_trust::Uuid& link_id,
                                       std::uint16_t after_sequence, const Hash32& capability_hash,
                                       const Hash32& origin_hash, std::int64_t now_ms) {
    auto request = with_bearer_token(poll_request(session.origin, link_id, device_trust::kIssuerRole, after_sequence),
                                     session);
    // The false says that the peer is not the issuer: frames addressed to the issuer come from the
    // target.
    return poll(*session.transport, std::move(request), false, after_sequence, capability_hash, origin_hash, now_ms,
                {"poll issuer Noise relay", "issuer Noise relay rejected", "decode issuer Noise relay"});
}

Result<CheckedRelay> poll_target_relay(const ManualLinkCode& code, std::uint16_t after_sequence, std::int64_t now_ms,
                                       const TransportFactory& transports) {
    // Here the origin is checked before a transport is built, the reverse of the sending side.
    auto bound = bind_target(code, transports, false);
    if (!bound) return fail(std::move(bound.error()));
    auto request = poll_request(code.origin, code.link_id, device_trust::kTargetRole, after_sequence);
    request.headers.push_back({std::string(kCapabilityHeader), records::base64url_encode(code.capability), true});
    return poll(*bound->transport, std::move(request), true, after_sequence, bound->capability_hash, bound->origin_hash,
                now_ms, {"poll target Noise relay", "target Noise relay rejected", "decode target Noise relay"});
}

Result<records::DeviceLinkSummary> fetch_device_link(const MultiDeviceSession& session,
                                                     const device_trust::Uuid& link_id) {
    net::Request request;
    request.method = "GET";
    request.url = link_path(session.origin, link_id);
    return exchange<records::DeviceLinkSummary>(
        *session.transport, with_bearer_token(std::move(request), session),
        {"fetch device link", "device link status rejected", "decode device link status"});
}

// Does not use the shared exchange, as a successful deletion needs no body. An expired link is
// therefore reported by its plain HTTP status, without the special expired kind.
Status cancel_device_link(const MultiDeviceSession& session, const device_trust::Uuid& link_id) {
    net::Request request;
    request.method = "DELETE";
    request.url = link_path(session.origin, link_id);
    auto response = session.transport->send(with_bearer_token(std::move(request), session));
    if (!response) return fail(std::move(response.error()).context("cancel device link"));
    // Success is required outright, so a redirect fails here too, unlike in the shared exchange.
    if (!response->success())
        return fail(Error(kind_of_status(response->status), "HTTP status " + std::to_string(response->status)).context("device link cancellation rejected"));
    return {};
}

// Accepts a challenge only if its times fit together and fit the local clock, with 300000 ms (five
// minutes) of clock difference tolerated either way and a lifetime of at most 120000 ms.
Status check_presence_expiry(std::int64_t issued_at_ms, std::int64_t expires_at_ms, std::int64_t now_ms) {
    // With now = 1000000, issued = 1200000 and expires = 1320000 pass: issue is not past 1300000,
    // the lifetime is exactly 120000, and expiry is later than 700000. An expiry of exactly 700000
    // fails, as that comparison is strict.
    const bool ok = issued_at_ms <= saturating(now_ms, 300000) && issued_at_ms < expires_at_ms &&
                    saturating(expires_at_ms, -issued_at_ms) <= 120000 && expires_at_ms > saturating(now_ms, -300000);
    if (!ok) return fail("user-presence challenge expiry is outside the accepted window");
    return {};
}

// Asks for a challenge and returns it only after both timestamps parse and pass the window check.
// The issue time serves that check alone; the caller receives the id, the 32-byte message and the
// expiry.
Result<PresenceChallenge> create_presence_challenge(const MultiDeviceSession& session, std::int64_t now_ms) {
    net::Request request;
    request.method = "POST";
    request.url = session.origin + "/v2/account/presence-challenge";
    request.json("{}");
    auto answer = exchange<records::PresenceChallengeResponse>(
        *session.transport, with_bearer_token(std::move(request), session),
        {"create user-presence challenge", "user-presence challenge rejected", "decode user-presence challenge"});
    if (!answer) return fail(std::move(answer.error()));
    auto expires = records::parse_rfc3339_strict(answer->expires_at);
    if (!expires) return fail(std::move(expires.error()).context("invalid user-presence expiry"));
    auto issued = records::parse_rfc3339_strict(answer->issued_at);
    if (!issued) return fail(std::move(issued.error()).context("invalid user-presence issue time"));
    // The window is checked before the message is decoded, so a challenge with bad times is
    // reported as such even if its message is malformed too.
    if (auto ok = check_presence_expiry(issued->unix_ms(), expires->unix_ms(), now_ms); !ok)
        return fail(std::move(ok.error()));
    auto message = decode_hash32(answer->message);
    if (!message) return fail(std::move(message.error()));
    return PresenceChallenge{answer->challenge_id, *message, expires->unix_ms()};
}

}  // namespace quoralin::multi_device

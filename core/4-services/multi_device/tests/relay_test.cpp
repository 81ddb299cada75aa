/*
 * Tests the relay client and the presence expiry check without a network. Each relay test puts an
 * answer into a CannedTransport and gives the client a factory that returns that same shared
 * object, so the test can change the answer between calls and read afterwards what was sent. The
 * link comes from code(), and relay_body() builds a reply whose hashes and expiry fit that link
 * and the fixed clock kRelayNow. The last test needs no transport and probes the edges of the time
 * window directly.
 */
#include "quoralin/multi_device/relay.hpp"

#include <gtest/gtest.h>

#include "quoralin/records/time.hpp"
#include "quoralin/multi_device/trust_names.hpp"
#include "quoralin/device_trust/origin.hpp"

namespace quoralin::multi_device {
namespace {

// Passed as the current time wherever a call takes one, so expiries and window edges are exact to
// the millisecond and do not depend on the machine's clock.
constexpr std::int64_t kRelayNow = 1'800'000'000'000;

// Answers every request with one canned response and keeps what it was sent.
class CannedTransport final : public HttpTransport {
public:
    net::Response answer;
    std::vector<net::Request> sent;
    Result<net::Response> send(net::Request request) override {
        // Recorded before the answer is returned, so an empty list proves that a refused frame
        // never reached the transport.
        sent.push_back(std::move(request));
        return answer;
    }
};

// Repeated bytes keep the expected text easy to spot: a link_id of sixteen 2s appears in the URL
// as 02020202-0202-0202-0202-020202020202.
ManualLinkCode code() {
    ManualLinkCode c;
    c.origin = "https://localhost:8443";
    c.account_id = Uuid(std::array<std::uint8_t, 16>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    c.link_id = Uuid(std::array<std::uint8_t, 16>{2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2});
    c.capability.fill(3);
    return c;
}

// Both hashes are computed from c itself and the expiry lies 60000 ms after kRelayNow. The frames
// text is pasted in as raw JSON, so it must already be a valid array.
std::string relay_body(const ManualLinkCode& c, const std::string& frames) {
    return "{\"protocol_version\":1,\"capability_hash\":\"" + records::base64url_encode(link_capability_hash(c)) +
           "\",\"origin_hash\":\"" + records::base64url_encode(*device_trust::origin_hash(c.origin)) +
           "\",\"expires_at\":\"" + records::format_rfc3339(records::UtcDateTime::from_unix_ms(kRelayNow + 60000)) +
           "\",\"peer_frames\":" + frames + "}";
}

TEST(RelayCalls, OutboundFrameLimitsSendNothing) {
    auto transport = std::make_shared<CannedTransport>();
    const auto c = code();
    // A well-formed answer is in place from the start, so a refusal in the loop comes from the
    // frame check and not from the reply.
    transport->answer = {200, {}, relay_body(c, "[]")};
    TransportFactory factory = [transport]() -> Result<std::shared_ptr<HttpTransport>> { return transport; };
    // Each pair puts one value just past an edge and keeps the other acceptable: sequence 0 or 13,
    // size 0 or 65537. The pair 12 and 65536 further down sits on the upper edges and must pass.
    for (auto [sequence, size] : {std::pair{0, 5}, std::pair{13, 5}, std::pair{1, 0}, std::pair{1, 65537}}) {
        auto sent = send_target_relay_frame(c, Bytes(static_cast<std::size_t>(size), 1),
                                            static_cast<std::uint16_t>(sequence), kRelayNow, factory);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().message(), "invalid outbound Noise relay frame");
    }
    EXPECT_TRUE(transport->sent.empty());

    auto largest = send_target_relay_frame(c, Bytes(65536, 1), 12, kRelayNow, factory);
    ASSERT_TRUE(largest) << largest.error().full();
    ASSERT_EQ(transport->sent.size(), 1u);
    const auto& request = transport->sent[0];
    EXPECT_EQ(request.url, "https://localhost:8443/v2/device-links/02020202-0202-0202-0202-020202020202/noise");
    EXPECT_NE(request.body->find("{\"sender_role\":\"target\",\"frame_sequence\":12,\"frame\":\""), std::string::npos);
    // Base64url without padding: 65536 bytes are 21845 groups of three plus one byte, which gives
    // 21845 * 4 + 2 = 87382 characters. Padding or any extra field would change the total.
    EXPECT_EQ(request.body->size(), std::string("{\"sender_role\":\"target\",\"frame_sequence\":12,\"frame\":\"\"}").size() + 87382);
    // The target proves its right to the link with the capability header alone, so an
    // authorization header must not appear.
    bool capability = false, bearer = false;
    for (const auto& h : request.headers) {
        capability |= h.name == "x-link-capability" && h.value == records::base64url_encode(c.capability);
        bearer |= h.name == "authorization";
    }
    EXPECT_TRUE(capability);
    EXPECT_FALSE(bearer);
}

TEST(RelayCalls, StatusAndBodyFailures) {
    auto transport = std::make_shared<CannedTransport>();
    const auto c = code();
    TransportFactory factory = [transport]() -> Result<std::shared_ptr<HttpTransport>> { return transport; };
    transport->answer = {404, {}, "{}"};
    EXPECT_EQ(poll_target_relay(c, 0, kRelayNow, factory).error().message(), "target Noise relay rejected");
    transport->answer = {200, {}, "not json"};
    EXPECT_EQ(poll_target_relay(c, 0, kRelayNow, factory).error().message(), "decode target Noise relay");
    // The frame text AQ decodes to the single byte 1.
    transport->answer = {200, {}, relay_body(c, "[{\"sender_role\":\"issuer\",\"frame_sequence\":1,\"frame\":\"AQ\"}]")};
    auto ok = poll_target_relay(c, 0, kRelayNow, factory);
    ASSERT_TRUE(ok) << ok.error().full();
    EXPECT_EQ(ok->frames.size(), 1u);
    // The cursor passed to the call must show up unchanged as after_sequence.
    EXPECT_NE(transport->sent.back().url.find("/noise?receiver_role=target&after_sequence=0"), std::string::npos);
}

// A 410 whose message ends in "expired" is the link running out, told by the error's kind; any
// other refusal, or a text that merely reads the same, is not.
TEST(RelayCalls, ExpiredLinkIsToldByKind) {
    auto transport = std::make_shared<CannedTransport>();
    const auto c = code();
    TransportFactory factory = [transport]() -> Result<std::shared_ptr<HttpTransport>> { return transport; };
    // The second row differs from the first only in the message and the third only in the status,
    // so both have to match for a link to count as expired.
    const struct {
        int status;
        const char* body;
        bool expired;
    } cases[] = {{410, "{\"message\":\"device link expired\"}", true},
                 {410, "{\"message\":\"device link cancelled\"}", false},
                 {404, "{\"message\":\"device link expired\"}", false}};
    for (const auto& k : cases) {
        transport->answer = {k.status, {}, k.body};
        auto polled = poll_target_relay(c, 0, kRelayNow, factory);
        ASSERT_FALSE(polled);
        EXPECT_EQ(link_expired_on_server(polled.error()), k.expired) << k.status << " " << k.body;
        // The message is the same in all three rows, so code that needs to know about expiry has
        // to ask link_expired_on_server.
        EXPECT_EQ(polled.error().message(), "target Noise relay rejected");
    }
    EXPECT_FALSE(link_expired_on_server(Error(std::string(kLinkExpiredOnServer))));
}

TEST(PresenceChallenge, AcceptedWindow) {
    struct Case {
        std::int64_t issued;
        std::int64_t expires;
        bool ok;
    };
    // Rows come in pairs around an edge. A lifetime may be 120000 ms but not 120001, and not zero.
    // The issue time may lie 300000 ms ahead but not 300001, and the expiry may be 299999 ms past
    // but not 300000. In the two past rows the lifetimes are 100001 and 100000 ms, so the lifetime
    // limit plays no part there.
    const Case cases[] = {
        {kRelayNow, kRelayNow + 120000, true},
        {kRelayNow, kRelayNow + 120001, false},
        {kRelayNow + 300000, kRelayNow + 300001, true},
        {kRelayNow + 300001, kRelayNow + 300002, false},
        {kRelayNow - 400000, kRelayNow - 299999, true},
        {kRelayNow - 400000, kRelayNow - 300000, false},
        {kRelayNow, kRelayNow, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.issued - kRelayNow) + " " + std::to_string(c.expires - kRelayNow));
        EXPECT_EQ(check_presence_expiry(c.issued, c.expires, kRelayNow).has_value(), c.ok);
    }
}

}  // namespace
}  // namespace quoralin::multi_device

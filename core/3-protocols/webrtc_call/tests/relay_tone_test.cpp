// The call's tone through a real coturn relay: both peer connections gather relay candidates
// only, over TCP to the server, so DTLS, SRTP and the Opus frames all cross the relay. Runs in
// a private network namespace the binary makes at start; coturn listens inside it.
#include <gtest/gtest.h>

#include "agent_pair.hpp"
#include "support/coturn.hpp"
#include "support/netns.hpp"
#include "tone_call.hpp"

namespace quoralin::webrtc_call::test {
namespace {

using ice_test::Coturn;
using ice_test::CoturnOptions;
using media::test::AgentPair;

media::AgentSettings relay_only() {
    media::AgentSettings s;
    s.mdns_mode = ice::agent::MulticastDnsMode::Disabled;
    s.network_types = {ice::NetworkType::Udp4};
    s.relay_only = true;
    return s;
}

TEST(CallAudioRelay, ToneCrossesDtlsSrtpThroughATcpRelay) {
    if (!ice_test::netns::available()) GTEST_SKIP() << "no private network namespaces: " << ice_test::netns::unavailable_reason();
    Coturn coturn(CoturnOptions{.listen_ip = "10.77.0.1", .shared_secret = true});
    ASSERT_TRUE(coturn.running()) << "turnserver did not answer on 10.77.0.1:" << coturn.port();
    const auto url = coturn.turn_url(ice::url::ProtoType::Tcp);
    const media::IceServer server{{"turn:10.77.0.1:" + std::to_string(coturn.port()) + "?transport=tcp"}, url.username,
                                  url.password};
    {
        AgentPair p(relay_only(), {server});
        const ToneCall call = run_tone_call(p.io, p, 660);
        ASSERT_TRUE(call.connected) << media::to_string(p.a.pc->connection_state()) << " " << p.a.pc->failure();
        for (const auto* side : {&p.a, &p.b}) {
            ASSERT_FALSE(side->trickled.empty());
            for (const auto& c : side->trickled) EXPECT_NE(c.find(" typ relay "), std::string::npos) << c;
        }
        EXPECT_TRUE(call.speaking);
        EXPECT_TRUE(call.log.empty()) << call.log.front();
        expect_tone(call.played, 660);
    }
    // Closing the calls freed both allocations, which were made over TCP.
    EXPECT_TRUE(coturn.sessions_become(0)) << coturn.sessions().value_or(-1);
    EXPECT_EQ(coturn.log_count("TCP connection closed by client"), 2u) << coturn.log_text();
}

}  // namespace
}  // namespace quoralin::webrtc_call::test

int main(int argc, char** argv) {
    // Before gtest or anything else starts a thread.
    ice_test::netns::enter_private_namespaces();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

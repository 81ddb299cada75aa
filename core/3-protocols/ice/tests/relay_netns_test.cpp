// Relay-only agents through a real coturn: one agent in each namespace, coturn on A's side of the
// veth, reached over UDP and over TCP, with a fixed user and with shared-secret credentials.
// coturn's own session count tells whether closing the agents freed their allocations.
#include <gtest/gtest.h>

#include <quoralin/ice/agent/agent.hpp>
#include <quoralin/ice/agent/agent_conn.hpp>

#include "support/coturn.hpp"
#include "support/netns.hpp"
#include "support/thread_peer.hpp"

namespace {

using namespace ice_test;
using url::ProtoType;

agent::AgentConfig relay_config(const url::Url& server) {
    agent::AgentConfig c;
    c.multicast_dns_mode = agent::MulticastDnsMode::Disabled;
    c.network_types = {NetworkType::Udp4};
    c.candidate_types = {CandidateType::Relay};
    c.urls = {server};
    return c;
}

void expect_relay_only(ThreadPeer& p, const Coturn& coturn) {
    const auto texts = p.candidate_texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find(" " + coturn.options().listen_ip + " "), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find(" typ relay raddr "), std::string::npos) << texts[0];
    std::lock_guard lock(p.m);
    ASSERT_FALSE(p.selected.empty());
    EXPECT_EQ(p.selected.back().first.rfind("udp4 relay ", 0), 0u) << p.selected.back().first;
    EXPECT_EQ(p.selected.back().second.rfind("udp4 relay ", 0), 0u) << p.selected.back().second;
}

TEST(CoturnRelay, RelayOnlyAgentsConnectAndCloseFreesTheAllocations) {
    REQUIRE_NAMESPACES();
    struct Case {
        const char* name;
        bool shared_secret;
        ProtoType transport;
    } cases[] = {
        {"fixed user over UDP", false, ProtoType::Udp},
        {"fixed user over TCP", false, ProtoType::Tcp},
        {"shared secret over UDP", true, ProtoType::Udp},
        {"shared secret over TCP", true, ProtoType::Tcp},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Coturn coturn(CoturnOptions{.listen_ip = "10.77.0.1", .shared_secret = k.shared_secret});
        ASSERT_TRUE(coturn.running()) << "turnserver did not answer on 10.77.0.1:" << coturn.port();
        ASSERT_EQ(coturn.sessions(), 0);
        {
            ThreadPeer a(netns::ns_a()), b(netns::ns_b());
            ASSERT_TRUE(a.create(relay_config(coturn.turn_url(k.transport))));
            ASSERT_TRUE(b.create(relay_config(coturn.turn_url(k.transport))));
            connect(a, b);
            if (HasFatalFailure()) return;
            expect_relay_only(a, coturn);
            expect_relay_only(b, coturn);

            EXPECT_EQ(a.write("through the relay"), 17u);
            EXPECT_EQ(b.read(), "through the relay");
            EXPECT_EQ(b.write("and back again"), 14u);
            EXPECT_EQ(a.read(), "and back again");
            EXPECT_EQ(coturn.sessions(), 2);

            a.close();
            b.close();
        }
        EXPECT_TRUE(coturn.sessions_become(0)) << "coturn still holds " << coturn.sessions().value_or(-1) << " sessions";
    }
}

// coturn grants a lifetime of 3 s and lets a nonce live 3 s: the refresh at half the lifetime
// keeps the relays past the first lifetime, and the freeing refresh of the close meets 438 and
// is sent again with the fresh nonce. coturn's log tells what it did with the refreshes.
TEST(CoturnRelay, RefreshesKeepAShortLivedAllocationAndCloseGetsPastAStaleNonce) {
    REQUIRE_NAMESPACES();
    Coturn coturn(CoturnOptions{.listen_ip = "10.77.0.1", .max_allocate_lifetime = 3, .stale_nonce = 3});
    ASSERT_TRUE(coturn.running());
    ThreadPeer a(netns::ns_a()), b(netns::ns_b());
    ASSERT_TRUE(a.create(relay_config(coturn.turn_url(ProtoType::Udp))));
    ASSERT_TRUE(b.create(relay_config(coturn.turn_url(ProtoType::Tcp))));
    const auto started = std::chrono::steady_clock::now();
    connect(a, b);
    if (HasFatalFailure()) return;
    EXPECT_EQ(a.write("before"), 6u);
    EXPECT_EQ(b.read(), "before");

    auto count = [&](const std::string& text) { return coturn.log_count(text); };
    EXPECT_TRUE(eventually([&] { return count("REFRESH processed, success") == 2; }, 3s)) << coturn.log_text();
    // Past the first lifetime and well past the first nonce: coturn ages nonces on a coarse clock
    // of its own, and on a loaded machine a close 4 s in still met a fresh one.
    std::this_thread::sleep_until(started + 6s);
    EXPECT_EQ(coturn.sessions(), 2);
    EXPECT_EQ(a.write("after the lifetime"), 18u);
    EXPECT_EQ(b.read(), "after the lifetime");
    EXPECT_EQ(b.write("still here"), 10u);
    EXPECT_EQ(a.read(), "still here");
    EXPECT_EQ(count("error 438"), 0u);

    a.close();
    b.close();
    EXPECT_TRUE(coturn.sessions_become(0));
    EXPECT_EQ(count("error 438"), 2u) << coturn.log_text();
    EXPECT_EQ(count("lifetime=0"), 2u) << coturn.log_text();
}

}  // namespace

// Relay gathering: the candidate an allocation gives, one worker per TURN URL whatever the others
// do (TLS, refused credentials, IPv6 servers, two allocations on one server), closing the agent
// frees the allocation, and TURN servers over TCP that never answer, on loopback.
#include "support/sim_fixture.hpp"

#include <quoralin/ice/turn/client.hpp>

#include "support/fake_turn.hpp"
#include "support/tcp_peer.hpp"

namespace {

using namespace ice_test;
using stun::Method;

url::Url turn_url(const std::string& text) {
    auto u = url::Url::parse_url(text);
    EXPECT_TRUE(u) << text;
    u->username = "user";
    u->password = "pass";
    return *u;
}

class RelayGather : public SimFixture {
protected:
    ~RelayGather() override {
        if (a && a->agent) {
            rt.block_on(a->agent->close(), 5s);
            a->agent.reset();
        }
        servers.clear();
        rt.poll();
    }

    FakeTurn& server(std::uint16_t port) {
        if (!server_net) server_net = host("turn", "10.0.0.100");
        auto conn = server_net->bind_udp(net::SocketAddr(*net::IpAddr::parse("10.0.0.100"), port));
        EXPECT_TRUE(conn);
        servers.push_back(std::make_unique<FakeTurn>(rt, *conn));
        return *servers.back();
    }

    agent::AgentConfig relay_config(std::vector<url::Url> urls) {
        auto cfg = config(host("a", "10.0.0.1"));
        cfg.candidate_types = {CandidateType::Relay};
        cfg.urls = std::move(urls);
        return cfg;
    }

    std::shared_ptr<net::Net> server_net;
    std::vector<std::unique_ptr<FakeTurn>> servers;
};

TEST_F(RelayGather, AnAllocationBecomesARelayCandidate) {
    auto& s = server(3478);
    a = make(relay_config({turn_url("turn:10.0.0.100:3478")}));
    gather(*a);
    ASSERT_EQ(a->candidates.size(), 1u);
    const auto& c = *a->candidates[0];
    EXPECT_EQ(c.candidate_type(), CandidateType::Relay);
    EXPECT_EQ(c.network_type(), NetworkType::Udp4);
    EXPECT_EQ(c.address(), "203.0.113.9");
    EXPECT_EQ(c.port(), 50000);
    EXPECT_EQ(c.component(), 1);
    ASSERT_TRUE(c.related_address());
    // The related address is what the wildcard-bound socket reports.
    const auto allocate = s.of(Method::Allocate);
    ASSERT_FALSE(allocate.empty());
    EXPECT_EQ(c.related_address()->address, "0.0.0.0");
    EXPECT_EQ(c.related_address()->port, allocate[0]->from.port);
    ASSERT_TRUE(c.relay_client());
    ASSERT_TRUE(c.conn());
    EXPECT_EQ(c.conn()->local_addr()->to_string(), "203.0.113.9:50000");
    EXPECT_NE(candidate::marshal_candidate(c).find(" typ relay raddr 0.0.0.0 rport "), std::string::npos);

    // Closing the agent frees the allocation.
    EXPECT_EQ(s.count(Method::Refresh), 0u);
    ASSERT_TRUE(*rt.block_on(a->agent->close()));
    a->agent.reset();
    const auto refreshes = s.of(Method::Refresh);
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(stun::get_lifetime(refreshes[0]->msg).value_or(99), 0u);
}

TEST_F(RelayGather, EveryTurnUrlHasAWorkerOfItsOwn) {
    auto& good = server(3478);
    auto& refusing = server(3479);
    refusing.unauthorized_always = true;
    auto& tls = server(5349);
    a = make(relay_config({
        turn_url("turns:10.0.0.100:5349"),               // TLS: nothing
        turn_url("turn:10.0.0.100:3479"),                // 401 to the credentials: the worker ends
        turn_url("stun:10.0.0.100:3478"),                // not a relay server
        turn_url("turn:10.0.0.100:3478"),                // two allocations on one server
        turn_url("turn:10.0.0.100:3478?transport=udp"),
        turn_url("turn:[2001:db8::1]:3478"),             // the relay socket is IPv4
        turn_url("turn:10.0.0.100:3478?transport=tcp"),  // no TCP on a simulated network
    }));
    gather(*a);
    EXPECT_EQ(a->end_markers, 1);
    EXPECT_EQ(a->agent->gathering_state(), agent::GatheringState::Complete);
    ASSERT_EQ(a->candidates.size(), 2u);
    EXPECT_NE(a->candidates[0]->related_address()->port, a->candidates[1]->related_address()->port);
    EXPECT_EQ(good.count(Method::Allocate), 4u);
    EXPECT_EQ(refusing.count(Method::Allocate), 2u);
    EXPECT_TRUE(tls.seen.empty());
}

// A URL without credentials (the stack refuses such entries; the agent's own configuration
// need not) is passed over, and the end of gathering still waits for the workers started before it.
TEST_F(RelayGather, AUrlWithoutCredentialsIsPassedOverAndTheOthersAreWaitedFor) {
    auto& s = server(3478);
    auto no_password = turn_url("turn:10.0.0.100:3478");
    no_password.password.clear();
    a = make(relay_config({turn_url("turn:10.0.0.100:3478"), no_password, turn_url("turn:10.0.0.100:3478?transport=udp")}));
    gather(*a);
    EXPECT_EQ(a->candidates.size(), 2u);
    EXPECT_FALSE(a->candidate_after_end);
    EXPECT_EQ(s.count(Method::Allocate), 4u);
}

// Real sockets on 127.0.0.1 with a manual clock: the waits are the clock's, the I/O is real.
TEST(RelayGatherLoopback, SilentTcpServersEndTheirWorkersWhileTheOthersGoOn) {
    rt::ManualClock clock;
    rt::Runtime rt(clock);
    auto os = net::make_os_net(rt);
    auto udp_server = std::make_unique<FakeTurn>(rt, *os->bind_udp(*net::SocketAddr::parse("127.0.0.1:0")));
    FullListener never_accepts;
    const int accepts = listen_loopback(false);  // the system accepts; nobody reads or answers

    struct Side {
        std::shared_ptr<agent::Agent> agent;
        std::vector<std::string> events;
    };
    auto start = [&](std::vector<url::Url> urls) {
        agent::AgentConfig cfg;
        cfg.multicast_dns_mode = agent::MulticastDnsMode::Disabled;
        cfg.network_types = {NetworkType::Udp4};
        cfg.candidate_types = {CandidateType::Relay};
        cfg.urls = std::move(urls);
        cfg.net = os;
        auto side = std::make_unique<Side>();
        side->agent = **rt.block_on(agent::Agent::create(rt, cfg));
        Side* raw = side.get();
        side->agent->on_candidate([raw](std::shared_ptr<Candidate> c) { raw->events.push_back(c ? c->address() : "end"); });
        EXPECT_TRUE(side->agent->gather_candidates());
        return side;
    };
    const std::string udp_port = std::to_string(udp_server->addr().port);
    auto a = start({turn_url("turn:127.0.0.1:" + std::to_string(never_accepts.port()) + "?transport=tcp"),
                    turn_url("turns:127.0.0.1:" + udp_port), turn_url("turn:127.0.0.1:" + udp_port)});
    auto b = start({turn_url("turn:127.0.0.1:" + std::to_string(bound_port(accepts)) + "?transport=tcp")});
    rt.run_for(100ms);
    EXPECT_EQ(a->events, (std::vector<std::string>{"203.0.113.9"})) << "the UDP server's candidate does not wait";
    EXPECT_TRUE(b->events.empty());

    rt.advance(4900ms);
    rt.run_for(20ms);
    EXPECT_EQ(a->events.size(), 1u);
    rt.advance(100ms);
    rt.run_for(20ms);
    EXPECT_EQ(a->events, (std::vector<std::string>{"203.0.113.9", "end"})) << "the connection attempt ends at 5 s";
    EXPECT_TRUE(b->events.empty()) << "connected: the allocation waits for its answer";

    // Over a stream the Allocate goes once and is given up after the whole transaction time.
    rt.advance(10800ms);  // 15.8 s from the start
    rt.run_for(20ms);
    EXPECT_EQ(b->events, (std::vector<std::string>{"end"}));
    TcpPeer silent = TcpPeer::accept_from(accepts);
    const auto requests = silent.read(1000, 100ms);
    auto only = stun::Message::decode(requests);  // exactly one message: nothing was repeated
    ASSERT_TRUE(only) << requests.size() << " bytes";
    EXPECT_EQ(only->type(), stun::MessageType(Method::Allocate, stun::Class::Request));

    rt.block_on(a->agent->close());
    rt.block_on(b->agent->close());
    EXPECT_EQ(udp_server->count(Method::Refresh), 1u);
    ::close(accepts);
    udp_server.reset();
    rt.poll();
}

}  // namespace

// What construction makes of a configuration: the resolved defaults and the refused combinations.
#include "support/sim_fixture.hpp"

#include <quoralin/ice/log.hpp>

namespace {

using namespace ice_test;
using agent::ErrorKind;
using agent::MulticastDnsMode;

// Agents are created through build(), which records them so that the destructor can close them.
// Tests start from base() and change single fields.
class AgentConfigTest : public SimFixture {
protected:
    // mDNS modes are checked without opening a socket: an unreadable destination leaves the
    // agent without an mDNS connection, which construction tolerates.
    agent::AgentConfig base() {
        auto c = config(host("h", "10.0.0.1"));
        c.multicast_dns_mode = MulticastDnsMode::QueryOnly;
        c.multicast_dns_dest_addr = "no address";
        // An empty list makes the agent fall back to default_candidate_types(); it does not mean
        // that no candidates are wanted.
        c.candidate_types = {};
        return c;
    }

    // There are two layers to unwrap: block_on reports whether the task finished, and the value
    // inside is the agent or the error of a refused configuration. A refusal is returned to the
    // caller without failing the test, because many cases expect it.
    agent::Result<std::shared_ptr<agent::Agent>> build(agent::AgentConfig c) {
        auto r = rt.block_on(agent::Agent::create(rt, std::move(c)));
        EXPECT_TRUE(r.has_value());
        if (r && *r) {
            // The extra reference keeps the agent alive until the destructor has closed it, even
            // if the test drops its own.
            built.push_back(**r);
        }
        return r ? std::move(*r) : agent::fail(ErrorKind::ErrUnknownType);
    }

    // This body runs before the base class is destroyed, so the runtime inherited from SimFixture
    // can still carry out the asynchronous close.
    ~AgentConfigTest() override {
        for (auto& agent : built) rt.block_on(agent->close());
    }

    std::vector<std::shared_ptr<agent::Agent>> built;
};

TEST_F(AgentConfigTest, ADefaultRecordResolvesEveryDefault) {
    auto r = build(base());
    ASSERT_TRUE(r) << r.error().text();
    // The variable has the name of the namespace. The agent:: below still finds the namespace,
    // because lookup before :: ignores variables.
    const auto& agent = **r;
    const auto& ai = agent.internal();
    EXPECT_EQ(agent.mdns_mode(), MulticastDnsMode::QueryOnly);
    EXPECT_FALSE(agent.has_mdns_conn());
    // A UUID text of 36 characters plus the 6 of ".local".
    EXPECT_EQ(agent.mdns_name().size(), 42u);
    EXPECT_EQ(agent.candidate_types(), agent::default_candidate_types());
    const auto [ufrag, pwd] = agent.get_local_user_credentials();
    EXPECT_EQ(ufrag.size(), 16u);
    EXPECT_EQ(pwd.size(), 32u);
    EXPECT_EQ(ai.disconnected_timeout, 5s);
    EXPECT_EQ(ai.failed_timeout, 25s);
    EXPECT_EQ(ai.keepalive_interval, 2s);
    EXPECT_EQ(ai.check_interval, 200ms);
    EXPECT_EQ(ai.max_binding_requests, 7);
    EXPECT_EQ(ai.host_acceptance_wait, 0ms);
    EXPECT_EQ(ai.srflx_acceptance_wait, 500ms);
    EXPECT_EQ(ai.prflx_acceptance_wait, 1000ms);
    EXPECT_EQ(ai.relay_acceptance_wait, 2000ms);
    EXPECT_EQ(agent.gathering_state(), agent::GatheringState::New);
    EXPECT_EQ(agent.connection_state(), ConnectionState::New);
}

// Zero has two meanings here. For check_interval it selects the default of 200ms, whereas a zero
// disconnected_timeout or max_binding_requests is kept and not replaced by 5s or 7. Even 1ns is
// taken as given, so no lower bound is applied.
TEST_F(AgentConfigTest, GivenZerosAndTicksStayAsGiven) {
    struct Case {
        rt::Duration check;
        rt::Duration expect_check;
    } cases[] = {{0ns, 200ms}, {1ns, 1ns}, {1s, 1s}};
    for (const auto& c : cases) {
        auto cfg = base();
        cfg.check_interval = c.check;
        cfg.disconnected_timeout = 0s;
        cfg.max_binding_requests = 0;
        auto r = build(cfg);
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)->internal().check_interval, c.expect_check);
        EXPECT_EQ((*r)->internal().disconnected_timeout, 0s);
        EXPECT_EQ((*r)->internal().max_binding_requests, 0);
    }
}

// Rows with two faults fix the order of the checks: the mDNS name is checked even when mDNS is
// disabled and before the lite rules, and the ufrag before the password.
TEST_F(AgentConfigTest, RefusedCombinationsTable) {
    const auto stun = *url::Url::parse_url("stun:192.0.2.1");
    // A TURN URL carries credentials here so that the rows using it test the candidate types and
    // nothing else.
    auto turn = *url::Url::parse_url("turn:192.0.2.1");
    turn.username = "u";
    turn.password = "p";
    // Lite accepts an explicit list with host alone; an empty list is refused because the defaults
    // go beyond host. URLs are useless when host is the sole type. A name needs exactly one dot
    // and the suffix ".local" in lower case, but the label before it may be empty.
    struct Case {
        const char* what;
        // Applied to a fresh base(), so the rows do not affect one another.
        std::function<void(agent::AgentConfig&)> change;
        std::optional<ErrorKind> error;
    } cases[] = {
        {"one label", [](auto& c) { c.multicast_dns_host_name = "peer.local"; }, std::nullopt},
        {"empty label", [](auto& c) { c.multicast_dns_host_name = ".local"; }, std::nullopt},
        {"two dots", [](auto& c) { c.multicast_dns_host_name = "a.b.local"; }, ErrorKind::ErrInvalidMulticastDnshostName},
        {"no dot", [](auto& c) { c.multicast_dns_host_name = "local"; }, ErrorKind::ErrInvalidMulticastDnshostName},
        {"upper-case suffix", [](auto& c) { c.multicast_dns_host_name = "a.LOCAL"; }, ErrorKind::ErrInvalidMulticastDnshostName},
        {"trailing dot", [](auto& c) { c.multicast_dns_host_name = "a.local."; }, ErrorKind::ErrInvalidMulticastDnshostName},
        {"bad name while disabled",
         [](auto& c) {
             c.multicast_dns_mode = MulticastDnsMode::Disabled;
             c.multicast_dns_host_name = "a.b.local";
         },
         ErrorKind::ErrInvalidMulticastDnshostName},
        {"bad name before lite",
         [](auto& c) {
             c.lite = true;
             c.candidate_types = {CandidateType::Relay};
             c.multicast_dns_host_name = "x";
         },
         ErrorKind::ErrInvalidMulticastDnshostName},
        {"lite with a STUN URL",
         [&](auto& c) {
             c.lite = true;
             c.candidate_types = {CandidateType::Host};
             c.urls = {stun};
         },
         ErrorKind::ErrUselessUrlsProvided},
        {"lite with no types", [](auto& c) { c.lite = true; }, ErrorKind::ErrLiteUsingNonHostCandidates},
        {"lite host only", [](auto& c) {
             c.lite = true;
             c.candidate_types = {CandidateType::Host};
         }, std::nullopt},
        {"host with a TURN URL",
         [&](auto& c) {
             c.candidate_types = {CandidateType::Host};
             c.urls = {turn};
         },
         ErrorKind::ErrUselessUrlsProvided},
        {"relay with a TURN URL",
         [&](auto& c) {
             c.candidate_types = {CandidateType::Relay};
             c.urls = {turn};
         },
         std::nullopt},
        {"host mapping with gathering mDNS",
         [](auto& c) {
             c.nat_1to1_ips = {"203.0.113.5"};
             c.multicast_dns_mode = MulticastDnsMode::QueryAndGather;
         },
         ErrorKind::ErrMulticastDnsWithNat1to1IpMapping},
        {"host mapping without host",
         [](auto& c) {
             c.nat_1to1_ips = {"203.0.113.5"};
             c.candidate_types = {CandidateType::ServerReflexive};
         },
         ErrorKind::ErrIneffectiveNat1to1IpMappingHost},
        {"srflx mapping without srflx",
         [](auto& c) {
             c.nat_1to1_ips = {"203.0.113.5"};
             c.nat_1to1_ip_candidate_type = CandidateType::ServerReflexive;
             c.candidate_types = {CandidateType::Host};
         },
         ErrorKind::ErrIneffectiveNat1to1IpMappingSrflx},
        {"prflx mapping", [](auto& c) {
             c.nat_1to1_ips = {"203.0.113.5"};
             c.nat_1to1_ip_candidate_type = CandidateType::PeerReflexive;
         }, ErrorKind::ErrUnsupportedNat1to1IpCandidateType},
        {"prflx type without entries", [](auto& c) { c.nat_1to1_ip_candidate_type = CandidateType::PeerReflexive; },
         std::nullopt},
        {"two-letter ufrag", [](auto& c) { c.local_ufrag = "ab"; }, ErrorKind::ErrLocalUfragInsufficientBits},
        {"three-byte ufrag", [](auto& c) { c.local_ufrag = "a\u00e9"; }, std::nullopt},
        {"ufrag checked before pwd",
         [](auto& c) {
             c.local_ufrag = "ab";
             c.local_pwd = "short";
         },
         ErrorKind::ErrLocalUfragInsufficientBits},
        {"15-byte password", [](auto& c) { c.local_pwd = std::string(15, 'p'); }, ErrorKind::ErrLocalPwdInsufficientBits},
        {"16-byte password", [](auto& c) { c.local_pwd = std::string(16, 'p'); }, std::nullopt},
    };
    for (const auto& c : cases) {
        auto cfg = base();
        c.change(cfg);
        auto r = build(cfg);
        if (c.error) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().kind(), *c.error) << c.what << ": " << r.error().text();
        } else {
            EXPECT_TRUE(r) << c.what << ": " << r.error().text();
        }
    }
}

TEST_F(AgentConfigTest, GivenCredentialsAreKept) {
    auto cfg = base();
    cfg.local_ufrag = "myufrag";
    cfg.local_pwd = "a-password-of-some-length";
    auto r = build(cfg);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->get_local_user_credentials(), std::make_pair(std::string("myufrag"), std::string("a-password-of-some-length")));
    // The remote pair stays empty because connectivity checks, which bring the peer's credentials,
    // have not been started.
    EXPECT_EQ((*r)->get_remote_user_credentials(), std::make_pair(std::string(), std::string()));
}

TEST_F(AgentConfigTest, AnUnreadableMdnsDestinationIsOnlyAWarning) {
    std::vector<std::string> warnings;
    log::set_sink([&](log::Level l, const std::string& t) {
        if (l == log::Level::Warn) warnings.push_back(t);
    }, log::Level::Warn);
    auto r = build(base());
    // The sink refers to the local vector, so it is removed before the first ASSERT can leave the
    // function. The agent is closed later, in the fixture's destructor, when the vector no longer
    // exists.
    log::set_sink(nullptr, log::Level::Off);
    ASSERT_TRUE(r);
    bool saw = false;
    // rfind with position 0 tests for a prefix. The cause must appear as well, so a warning about
    // some other mDNS failure would not satisfy the test.
    for (const auto& w : warnings)
        if (w.rfind("Failed to initialize mDNS", 0) == 0 && w.find("parse addr") != std::string::npos) saw = true;
    EXPECT_TRUE(saw);
}

}  // namespace

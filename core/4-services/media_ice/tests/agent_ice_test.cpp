/*
 * Exercises the agent-backed ICE transport through whole peer connections, and the server parsing
 * directly. Most tests use a pair of connections on one io_context, and work progresses while
 * run_until or run_task drives that loop, so each step is driven to its condition before the next
 * is checked. Together they cover connecting and carrying media, closing while the checks have no
 * pair, two first uses at once, and the refusal of bad servers or a foreign io_context.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <boost/asio/detached.hpp>

#include "agent_pair.hpp"
#include "peer_support.hpp"
#include "quoralin/media_ice/agent_ice.hpp"
#include "quoralin/media/sdp.hpp"

namespace quoralin::media::test {
namespace {

using namespace std::chrono_literals;
using State = PeerConnectionState;

using Side = AgentSide;

TEST(AgentIce, ConnectsOverHostPairsAndCarriesOpus) {
    AgentPair p;
    ASSERT_TRUE(p.negotiate());
    ASSERT_TRUE(run_until(p.io, [&] { return p.connected(); }))
        << to_string(p.a.pc->connection_state()) << " " << p.a.pc->failure() << " / "
        << to_string(p.b.pc->connection_state()) << " " << p.b.pc->failure();
    // Each side trickled its loopback host candidate, then the end of gathering.
    for (Side* side : {&p.a, &p.b}) {
        ASSERT_FALSE(side->trickled.empty());
        EXPECT_TRUE(side->trickled[0].starts_with("candidate:")) << side->trickled[0];
        EXPECT_NE(side->trickled[0].find(" 127.0.0.1 "), std::string::npos) << side->trickled[0];
        EXPECT_NE(side->trickled[0].find(" typ host"), std::string::npos) << side->trickled[0];
        // The end of gathering arrives as an empty candidate and must be the last one reported.
        EXPECT_EQ(side->seen->candidates.back(), std::nullopt);
    }
    EXPECT_EQ(p.a.seen->states, (std::vector<State>{State::connecting, State::connected}));

    ASSERT_TRUE(run_task(p.io, [&]() -> asio::awaitable<Status> {
        for (std::uint8_t i = 0; i < 10; ++i) {
            // The first payload byte carries the sample's index, which is matched against the
            // order of arrival below.
            Sample sample{{i, 0xfc}, 20ms};
            if (auto ok = co_await p.a.track->write_sample(std::move(sample)); !ok) co_return ok;
        }
        co_return Status{};
    }()));
    ASSERT_TRUE(run_until(p.io, [&] { return !p.b.seen->tracks.empty(); }));
    auto track = p.b.seen->tracks.front();
    std::vector<RtpPacket> packets;
    for (int i = 0; i < 10; ++i) {
        auto packet = run_task(p.io, track->read_rtp());
        ASSERT_TRUE(packet) << packet.error().full();
        packets.push_back(std::move(*packet));
    }
    for (std::size_t i = 1; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].payload[0], i);
        // The cast keeps the step right when the 16-bit sequence number wraps: from 65535 to 0 it
        // is still 1.
        EXPECT_EQ(static_cast<std::uint16_t>(packets[i].header.sequence_number - packets[i - 1].header.sequence_number), 1);
        // Opus uses a 48 kHz RTP clock, so 20 ms is 48000 * 0.02 = 960 ticks.
        EXPECT_EQ(packets[i].header.timestamp - packets[i - 1].header.timestamp, 960u);
    }
    // A description written now carries the candidate for both components, and the agent's
    // candidate is still the component-1 one it trickled.
    auto written = *sdp::parse(p.a.pc->local_description()->sdp);
    const auto& lines = written.media.at(0).candidates;
    // Drops the 10 characters of "candidate:", which the parsed description's lines do not carry.
    const std::string first = p.a.trickled[0].substr(10);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], first);
    const auto tokens = [](const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string t; in >> t;) out.push_back(t);
        return out;
    };
    const auto one = tokens(lines[0]), two = tokens(lines[1]);
    ASSERT_EQ(one.size(), two.size());
    EXPECT_EQ(two[1], "2");
    // The comparison starts at the address, token 4. Token 1 is the component and token 3 the
    // priority, which is computed from the component and so differs between the two lines.
    EXPECT_EQ(std::vector<std::string>(two.begin() + 4, two.end()), std::vector<std::string>(one.begin() + 4, one.end()));
    // Both searches give the same position only if the first candidate line in the description is
    // the trickled one.
    EXPECT_EQ(p.a.pc->local_description()->sdp.find("a=candidate:" + first), p.a.pc->local_description()->sdp.find("a=candidate:"));
    EXPECT_TRUE(p.close());
    EXPECT_EQ(p.a.seen->states.back(), State::closed);
}

TEST(AgentIce, CloseReleasesADialThatFindsNoPairAndLeavesNothingRunning) {
    // Counted before the pair exists and compared after its scope ends, so descriptors held by the
    // pair and its runtime have to be gone as well.
    const std::size_t before = open_descriptors();
    {
        AgentPair p;
        // B never hears of A's candidates nor A of B's: A's checks have no pair to try.
        p.a.pc->on_ice_candidate([](std::optional<IceCandidate>) -> asio::awaitable<void> { co_return; });
        p.b.pc->on_ice_candidate([](std::optional<IceCandidate>) -> asio::awaitable<void> { co_return; });
        ASSERT_TRUE(p.negotiate());
        ASSERT_TRUE(run_until(p.io, [&] { return p.a.pc->connection_state() == State::connecting; }));
        // The condition never holds, so this simply drives the loop for 100 ms, giving the checks
        // time to start and sit waiting. Its result is of no interest.
        run_until(p.io, [] { return false; }, 100ms);
        EXPECT_EQ(p.a.pc->connection_state(), State::connecting);
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(run_task(p.io, p.a.pc->close()));
        ASSERT_TRUE(run_task(p.io, p.b.pc->close()));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // bounded, whatever the agents do
        EXPECT_EQ(p.a.seen->states.back(), State::closed);
        // The connections are released while the runtime still lives, so the task count can be
        // watched falling to zero.
        p.a.pc.reset();
        p.b.pc.reset();
        EXPECT_TRUE(run_until(p.io, [&] { return p.rt.live_tasks() == 0; }, 5s)) << p.rt.live_tasks();
    }
    EXPECT_EQ(open_descriptors(), before);
}

// Both coroutines are spawned before the loop runs, so the second can ask for credentials while
// the first is still creating the agent. Two agents would show as two different random ufrags.
TEST(AgentIce, OneAgentForConcurrentFirstUses) {
    AgentPair p;
    std::vector<std::string> ufrags;
    for (int i = 0; i < 2; ++i)
        asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
            auto offer = co_await p.a.pc->create_offer();
            // A failed offer adds nothing, so the wait for two entries below would then fail.
            if (offer) ufrags.push_back(sdp::parse(offer->sdp)->media.at(0).ice_ufrag);
        }, asio::detached);
    ASSERT_TRUE(run_until(p.io, [&] { return ufrags.size() == 2; }));
    EXPECT_EQ(ufrags[0], ufrags[1]);
    EXPECT_EQ(ufrags[0].size(), 16u);
    EXPECT_TRUE(p.close());
}

TEST(AgentIce, ServerEntriesFollowTheUrlRules) {
    // An entry either names the expected error message or, with nullptr, the number of URLs it
    // must yield; the count is not looked at for errors.
    const struct {
        IceServer server;
        const char* error;  // nullptr: accepted
        std::size_t urls;
    } cases[] = {
        {{{"stun:192.0.2.1"}, "", ""}, nullptr, 1},
        {{{"stun:192.0.2.1?transport=udp"}, "", ""}, nullptr, 1},  // the query goes first
        {{{"stun:192.0.2.1", "stun:192.0.2.2:19302", "turn:192.0.2.3?transport=tcp"}, "u", "p"}, nullptr, 3},
        {{{"turn:192.0.2.3"}, "", "p"}, "username is empty", 0},
        {{{"turn:192.0.2.3"}, "u", ""}, "password is empty", 0},
        {{{"stun://192.0.2.1"}, "", ""}, "invalid url", 0},
    };
    for (const auto& c : cases) {
        auto urls = parse_ice_servers({c.server});
        if (!c.error) {
            ASSERT_TRUE(urls) << c.server.urls[0] << ": " << urls.error().full();
            EXPECT_EQ(urls->size(), c.urls);
        } else {
            ASSERT_FALSE(urls) << c.server.urls[0];
            EXPECT_EQ(urls.error().message(), c.error);
        }
    }
    // Unlike a STUN URL, a TURN URL keeps its query: transport=tcp has to show up as the protocol.
    auto turn = *parse_ice_servers({{{"turn:192.0.2.3?transport=tcp"}, "user", "secret"}});
    EXPECT_EQ(turn[0].username, "user");
    EXPECT_EQ(turn[0].password, "secret");
    EXPECT_EQ(turn[0].proto, ice::url::ProtoType::Tcp);

    // The peer connection is refused when an entry is.
    ice::rt::Runtime rt;
    auto& io = *static_cast<asio::io_context*>(rt.native_io());
    Api api(default_engine(), {}, make_agent_ice_factory(rt));
    Configuration configuration;
    configuration.ice_servers = {{{"turn:192.0.2.3"}, "", ""}};
    // The parser's message comes through the factory to the caller unchanged.
    EXPECT_EQ(api.new_peer_connection(io.get_executor(), configuration).error().message(), "username is empty");
    // No servers are configured here, so the refusal comes from the factory's check of the
    // executor: this io_context is not the runtime's.
    asio::io_context other;
    EXPECT_FALSE(api.new_peer_connection(other.get_executor(), {}));
}

}  // namespace
}  // namespace quoralin::media::test

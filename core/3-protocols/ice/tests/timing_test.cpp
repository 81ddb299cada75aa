// The agent's fixed timing on the manual clock: transaction expiry, the check passes before a pair
// fails, the silence before Disconnected and Failed, the Checking timeout, nomination waits and
// keepalive spacing.
#include "support/sim_fixture.hpp"

#include <quoralin/ice/stun/attributes.hpp>

namespace {

using namespace ice_test;
using agent::ErrorKind;

// One decoded STUN packet as tap() saw it on the simulated network. `at` counts from the moment
// tap() was called, so the tests can compare it directly with the delays they expect.
struct Seen {
    rt::Duration at;
    net::SocketAddr from, to;
    stun::Class cls;
    bool use_candidate;
};

class Timing : public SimFixture {
protected:
    // Starts recording: sets the zero of `Seen::at` and appends each packet that decodes as STUN.
    // Anything else is skipped. The call does not empty `seen`, so a test that taps more than once
    // clears the vector itself, or it would read times measured from an earlier origin.
    void tap() {
        origin = rt.now();
        world->set_tap([this](const net::SimPacket& p) {
            auto m = stun::Message::decode(p.data);
            if (!m) return;
            seen.push_back({rt.now() - origin, p.from, p.to, m->type().cls, m->contains(stun::attr::UseCandidate)});
        });
    }
    // Counts requests by destination IP only; the port and the sender are ignored. Responses are
    // left out, so an agent answering the other side's checks does not raise the count.
    std::size_t requests_to(const char* ip) const {
        std::size_t n = 0;
        for (const auto& s : seen)
            if (s.cls == stun::Class::Request && s.to.ip.to_string() == ip) ++n;
        return n;
    }
    // Packets are stored in the order the tap saw them, so the first one flagged with UseCandidate
    // gives the earliest nomination. The result is empty if none was seen.
    std::optional<rt::Duration> first_nomination() const {
        for (const auto& s : seen)
            if (s.use_candidate) return s.at;
        return std::nullopt;
    }
    // The text has to be a valid candidate line, since the parse result is dereferenced unchecked.
    std::shared_ptr<Candidate> remote(const std::string& text) {
        return std::make_shared<Candidate>(*candidate::unmarshal_candidate(text));
    }
    rt::Instant origin{};
    std::vector<Seen> seen;
};

// Works on the agent's request bookkeeping directly, with no gathering and no running checks, so
// the only entries in the pending list are the ones this test sends.
TEST_F(Timing, ResponsesMatchTheirRequestUntilFourSeconds) {
    a = make(config(host("a", "10.0.0.1")));
    auto& ai = a->internal();
    auto local = std::make_shared<Candidate>(*candidate::unmarshal_candidate("1 1 udp 1 10.0.0.1 1 typ host"));
    auto peer = remote("1 1 udp 1 10.0.0.2 2 typ host");
    struct Case {
        rt::Duration age;
        // The limit is exclusive: at 3999 ms a response still finds its request, at exactly 4000
        // ms it does not.
        bool matched;
    } cases[] = {{0ms, true}, {3900ms, true}, {3999ms, true}, {4000ms, false}, {9s, false}};
    for (const auto& c : cases) {
        auto m = ai.build_check(*local, false);
        ASSERT_TRUE(m);
        const auto id = m->transaction_id();
        rt.block_on(ai.send_binding_request(*m, local, peer));
        rt.advance(c.age);
        EXPECT_EQ(ai.handle_inbound_binding_success(id).has_value(), c.matched) << c.age.count();
        EXPECT_FALSE(ai.handle_inbound_binding_success(id).has_value());  // each entry answers once
        // Each case starts from an empty list, whatever the lookups before it left behind.
        ai.pending_binding_requests.clear();
    }

    // A new request prunes entries four seconds old before it records its own.
    auto old = ai.build_check(*local, true);
    // The first request carries the use-candidate flag and the second does not, so the flag also
    // tells which of the two entries survived the pruning.
    rt.block_on(ai.send_binding_request(*old, local, peer));
    EXPECT_TRUE(ai.pending_binding_requests.back().is_use_candidate);
    // Exactly four seconds, the first age at which an entry counts as expired.
    rt.advance(4s);
    auto fresh = ai.build_check(*local, false);
    rt.block_on(ai.send_binding_request(*fresh, local, peer));
    ASSERT_EQ(ai.pending_binding_requests.size(), 1u);
    EXPECT_EQ(ai.pending_binding_requests[0].transaction_id, fresh->transaction_id());
    EXPECT_FALSE(ai.pending_binding_requests[0].is_use_candidate);
    EXPECT_EQ(ai.pending_binding_requests[0].destination.to_string(), "10.0.0.2:2");
}

// The number of checks is the configured maximum plus one, and the pair fails one 200 ms tick
// after the last of them. With a maximum of 2 the checks go out at 0, 200 and 400 ms and the pair
// fails at 600 ms. With no maximum set there are 8 checks, the last at 1400 ms, and failure at
// 1600 ms.
TEST_F(Timing, APairGetsEightChecksThenFails) {
    struct Case {
        std::optional<std::uint16_t> max_requests;
        std::size_t checks;
        rt::Duration failed_at;
    } cases[] = {{std::nullopt, 8, 1600ms}, {std::uint16_t{0}, 1, 200ms}, {std::uint16_t{2}, 3, 600ms}};
    int round = 0;
    for (const auto& c : cases) {
        ++round;
        auto cfg = config(host("a" + std::to_string(round), ("10.0.1." + std::to_string(round)).c_str()));
        cfg.max_binding_requests = c.max_requests;
        auto p = make(cfg);
        gather(*p);
        auto& ai = p->internal();
        ASSERT_TRUE(p->agent->add_remote_candidate(remote("1 1 udp 1 10.0.9.9 9 typ host")));  // nobody there
        rt.poll();
        seen.clear();
        tap();
        ASSERT_TRUE(*rt.block_on(ai.start_connectivity_checks(true, "ru", "remote-password-12")));
        // Keeps a handle on the pair itself, so its state can be read on both sides of the
        // deadline.
        const auto pair = ai.agent_conn->checklist.at(0);
        // One millisecond before the deadline every check has been sent, yet the pair is still
        // waiting for an answer. The next millisecond alone turns it to Failed.
        rt.advance(c.failed_at - 1ms);
        EXPECT_EQ(pair->state, CandidatePairState::InProgress);
        EXPECT_EQ(requests_to("10.0.9.9"), c.checks);
        rt.advance(1ms);
        EXPECT_EQ(pair->state, CandidatePairState::Failed);
        rt.advance(2s);
        EXPECT_EQ(requests_to("10.0.9.9"), c.checks);  // a failed pair gets no more checks
        // Losing its only pair does not fail the agent. It stays in Checking until the timeout
        // that the next test covers.
        EXPECT_EQ(p->agent->connection_state(), ConnectionState::Checking);
        rt.block_on(p->agent->close());
    }
}

// The single pair runs out of checks after 1.6 s, so the agent spends most of the thirty seconds
// with nothing left to try.
TEST_F(Timing, CheckingGivesUpAfterThirtySecondsWithoutAPair) {
    a = make(config(host("a", "10.0.0.1")));
    gather(*a);
    ASSERT_TRUE(a->agent->add_remote_candidate(remote("1 1 udp 1 10.0.9.9 9 typ host")));
    rt.poll();
    ASSERT_TRUE(*rt.block_on(a->internal().start_connectivity_checks(false, "ru", "remote-password-12")));
    // At exactly 30 s the agent is still Checking: the limit has to be exceeded, and that is
    // noticed on a tick, hence the further 200 ms.
    rt.advance(30s);
    EXPECT_EQ(a->agent->connection_state(), ConnectionState::Checking);
    rt.advance(200ms);
    EXPECT_EQ(a->agent->connection_state(), ConnectionState::Failed);
    // Entering Failed also drops the candidates of both sides.
    EXPECT_TRUE(a->internal().local_candidates.empty());
    EXPECT_TRUE(a->internal().remote_candidates.empty());
    // Another second shows that Failed is final here: no further state is reported after it.
    rt.advance(1s);
    EXPECT_EQ(a->states, (std::vector<ConnectionState>{ConnectionState::Checking, ConnectionState::Failed}));
}

// Adds a connected pair of agents whose link is then cut, and measures the time from the last
// packet heard to a state change.
class Silence : public Timing {
protected:
    // Leaves `a` and `b` connected but unable to reach each other, with `last_heard` set. It
    // returns void because the ASSERT macros need that.
    void connected_then_cut() {
        auto ca = config(host("a", "10.0.0.1"));
        auto cb = config(host("b", "10.0.0.2"));
        connect_pair(ca, cb);
        ASSERT_TRUE(rt.run_until([&] { return a->connected() && b->connected(); }, 10s));
        rt.advance(1s);
        world->set_blocked(*net::IpAddr::parse("10.0.0.1"), *net::IpAddr::parse("10.0.0.2"), true);
        // Read after the cut, with no time passing in between, so it is the last packet from
        // before the silence. It is a wall-clock value in nanoseconds, the same scale as
        // clock.wall_ns().
        last_heard = a->conn->get_selected_pair()->remote->last_received();
    }
    // Wall-clock time since the last packet from the peer, at the moment the state changes.
    rt::Duration silence_until(ConnectionState s) {
        // Advances in 10 ms steps, so the result can overshoot by one step. The tests allow 210
        // ms: a 200 ms tick plus that step. After 60 s of silence the loop gives up, and the value
        // returned is then too large for their upper bounds.
        while (a->agent->connection_state() != s) {
            rt.advance(10ms);
            if (clock.wall_ns() - last_heard > 60'000'000'000ULL) break;
        }
        return rt::Duration(static_cast<std::int64_t>(clock.wall_ns() - last_heard));
    }
    std::uint64_t last_heard = 0;
};

TEST_F(Silence, DisconnectedAfterFiveSecondsAndFailedAfterThirty) {
    connected_then_cut();
    const auto disconnected = silence_until(ConnectionState::Disconnected);
    EXPECT_GT(disconnected, 5s);
    EXPECT_LE(disconnected, 5s + 210ms);
    // Still counted from the last packet, not from Disconnected, so the 30 s include the five
    // seconds before it.
    const auto failed = silence_until(ConnectionState::Failed);
    EXPECT_GT(failed, 30s);
    EXPECT_LE(failed, 30s + 210ms);
    EXPECT_TRUE(a->internal().local_candidates.empty());
    EXPECT_TRUE(a->internal().remote_candidates.empty());
    rt.advance(10ms);
    EXPECT_EQ(a->states, (std::vector<ConnectionState>{ConnectionState::Checking, ConnectionState::Connected,
                                                        ConnectionState::Disconnected, ConnectionState::Failed}));
}

TEST_F(Silence, APacketAfterSixSecondsBringsConnectedBack) {
    connected_then_cut();
    silence_until(ConnectionState::Disconnected);
    // Disconnected comes a little over 5 s into the silence, so the link is restored at about six
    // seconds, long before the agent would fail.
    rt.advance(900ms);
    world->set_blocked(*net::IpAddr::parse("10.0.0.1"), *net::IpAddr::parse("10.0.0.2"), false);
    // The next keepalive is answered; the cycle after that finds the pair heard from again.
    rt.advance(2500ms);
    EXPECT_EQ(a->agent->connection_state(), ConnectionState::Connected);
    EXPECT_EQ(a->states.back(), ConnectionState::Connected);
    // Recovery keeps the pair already selected; no second selection is reported.
    EXPECT_EQ(a->selected.size(), 1u);
}

TEST_F(Timing, KeepalivesEveryTwoSecondsOnTheWallClock) {
    auto ca = config(host("a", "10.0.0.1"));
    auto cb = config(host("b", "10.0.0.2"));
    connect_pair(ca, cb);
    ASSERT_TRUE(rt.run_until([&] { return a->connected() && b->connected(); }, 10s));
    // Lets the traffic of connecting die down before the tap starts, so that the count holds
    // keepalives only.
    rt.advance(1s);
    tap();
    rt.advance(10s);
    const std::size_t per_ten_seconds = requests_to("10.0.0.2");
    // Ten seconds at one every two seconds give five, or six if the window happens to catch one at
    // both ends.
    EXPECT_GE(per_ten_seconds, 5u);
    EXPECT_LE(per_ten_seconds, 6u);

    // The wall clock set back: no keepalive until it passes the time of the last one again.
    seen.clear();
    // Sets only the wall clock back, by 60 s. The ten seconds that follow leave it 50 s short of
    // the last keepalive, so none may be sent.
    clock.set_wall_ns(clock.wall_ns() - 60'000'000'000ULL);
    rt.advance(10s);
    EXPECT_EQ(requests_to("10.0.0.2"), 0u);
    EXPECT_EQ(a->agent->connection_state(), ConnectionState::Connected);  // a future last-received is no silence
}

TEST_F(Timing, ACheckIntervalBelowTheTickShortensItWhileChecking) {
    auto cfg = config(host("a", "10.0.0.1"));
    cfg.check_interval = 50ms;
    a = make(cfg);
    gather(*a);
    ASSERT_TRUE(a->agent->add_remote_candidate(remote("1 1 udp 1 10.0.9.9 9 typ host")));
    rt.poll();
    tap();
    ASSERT_TRUE(*rt.block_on(a->internal().start_connectivity_checks(true, "ru", "remote-password-12")));
    // Checks go out at 0, 50, 100, 150, 200, 250 and 300 ms, which makes seven; stopping at 349 ms
    // keeps out the one at 350 ms.
    rt.advance(349ms);  // the first cycle at once, then one every 50 ms
    EXPECT_EQ(requests_to("10.0.9.9"), 7u);
}

// Which pair the controlling agent nominates, and when, for each kind of local candidate.
TEST_F(Timing, NominationWaitsPerCandidateTypeTable) {
    struct Case {
        const char* what;
        CandidateType local_type;
        rt::Duration earliest;  // the nomination comes after this, within one tick
    } cases[] = {
        {"host", CandidateType::Host, 0ms},
        {"server-reflexive", CandidateType::ServerReflexive, 500ms},
        {"relay", CandidateType::Relay, 2000ms},
    };
    int round = 0;
    for (const auto& c : cases) {
        ++round;
        const std::string ip_a = "10.2." + std::to_string(round) + ".1", ip_b = "10.2." + std::to_string(round) + ".2";
        auto a_net = host("a" + std::to_string(round), ip_a.c_str());
        auto pa = make([&] {
            auto cfg = config(a_net);
            cfg.candidate_types = {CandidateType::Relay};  // nothing gathered: the candidate is made below
            return cfg;
        }());
        auto pb = make(config(host("b" + std::to_string(round), ip_b.c_str())));
        gather(*pb);

        auto sock = *a_net->bind_udp(net::SocketAddr(*net::IpAddr::parse(ip_a), 7000));
        // Starts as a failure that one of the branches below replaces. A type added to the table
        // without a branch would stop at the ASSERT.
        agent::Result<CandidateBase> made = agent::fail(ErrorKind::ErrUnknownType);
        CandidateConfig base;
        base.network = "udp";
        base.address = ip_a;
        base.port = 7000;
        base.component = 1;
        base.conn = sock;
        if (c.local_type == CandidateType::Host) made = candidate::new_candidate_host({base, TcpType::Unspecified});
        if (c.local_type == CandidateType::ServerReflexive) made = candidate::new_candidate_server_reflexive({base, ip_a, 7000});
        if (c.local_type == CandidateType::Relay) made = candidate::new_candidate_relay({base, ip_a, 7000, nullptr});
        ASSERT_TRUE(made) << c.what;
        auto local = std::make_shared<Candidate>(std::move(*made));
        // Has to be in place before the trade, which hands each side's candidates to the other.
        rt.block_on(pa->internal().add_candidate(local));
        rt.poll();
        trade(*pa, *pb);
        trade(*pb, *pa);
        // first_nomination() returns the earliest entry, so one left from the round before would
        // be taken for this round's.
        seen.clear();
        tap();
        start(*pa, *pb);
        ASSERT_TRUE(rt.run_until([&] { return pa->connected() && pb->connected(); }, 10s)) << c.what;
        const auto at = first_nomination();
        ASSERT_TRUE(at) << c.what;
        // Strictly later even for a host, whose wait is zero: the pair needs a successful check
        // before it can be nominated. For a relay the window runs from just over 2000 ms to 2200
        // ms.
        EXPECT_GT(*at, c.earliest) << c.what;
        EXPECT_LE(*at, c.earliest + 200ms) << c.what;
        EXPECT_EQ(pa->selected.at(0).first.find(to_string(c.local_type)) != std::string::npos, true) << c.what;
        rt.block_on(pa->agent->close());
        rt.block_on(pb->agent->close());
    }
}

// Offers host and relay candidates together and checks that the longer wait for relay pairs does
// not hold back a host pair.
TEST_F(Timing, AHostPairIsNominatedBeforeARelayPairIsAllowed) {
    auto a_net = world->add_host("a", {iface("e0", "10.3.0.1"), iface("e1", "10.3.0.3")});
    a = make(config(a_net));
    gather(*a);  // the host candidate on 10.3.0.1 and one on 10.3.0.3
    auto sock = *a_net->bind_udp(*net::SocketAddr::parse("10.3.0.3:7100"));
    CandidateConfig base;
    base.network = "udp";
    base.address = "10.3.0.3";
    base.port = 7100;
    base.component = 1;
    base.conn = sock;
    auto relay = std::make_shared<Candidate>(*candidate::new_candidate_relay({base, "10.3.0.3", 7100, nullptr}));
    rt.block_on(a->internal().add_candidate(relay));
    b = make(config(host("b", "10.3.0.2")));
    gather(*b);
    trade(*a, *b);
    trade(*b, *a);
    tap();
    start(*a, *b);
    ASSERT_TRUE(rt.run_until([&] { return a->connected() && b->connected(); }, 10s));
    ASSERT_TRUE(first_nomination());
    // Far below the 2000 ms a relay pair has to wait, so the nomination cannot have come from the
    // relay candidate.
    EXPECT_LT(*first_nomination(), 300ms);
    // rfind with position 0 is a prefix test: the description of the selected local candidate must
    // begin with "udp4 host".
    EXPECT_EQ(a->selected.at(0).first.rfind("udp4 host", 0), 0u) << a->selected[0].first;
}

}  // namespace

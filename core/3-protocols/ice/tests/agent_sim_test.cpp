// Two agents on the simulated network: connecting, data both ways, loss, restart and close, the
// agent connection, gathering rules and the candidate sets.
#include "support/sim_fixture.hpp"

#include <quoralin/ice/log.hpp>
#include <quoralin/ice/stun/attributes.hpp>

namespace {

using namespace ice_test;
using agent::ErrorKind;

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Turns a failure into text, so a test compares one string for either outcome. The shared pointer
// is taken by value and keeps the connection alive while the read is suspended.
rt::Task<std::string> read_text(std::shared_ptr<agent::AgentConn> conn) {
    std::vector<std::uint8_t> buf(1500);
    auto r = co_await conn->recv(buf);
    if (!r) co_return "error: " + r.error().text;
    co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
}

// The text is taken by value because the coroutine may outlive the caller's argument; b likewise
// lives in the coroutine frame until the send completes.
rt::Task<net::Result<std::size_t>> write_text(std::shared_ptr<agent::AgentConn> conn, std::string text) {
    const auto b = bytes(text);
    co_return co_await conn->send(b);
}

class AgentSim : public SimFixture {
protected:
    void connect_hosts(double loss = 0.0) {
        world->set_link({loss, 5ms});
        auto ca = config(host("a", "10.0.0.1"));
        auto cb = config(host("b", "10.0.0.2"));
        connect_pair(ca, cb);
        // A failed ASSERT returns from this helper, not from the test that called it.
        ASSERT_TRUE(rt.run_until([&] { return a->connected() && b->connected(); }, 30s))
            << "a " << agent::to_string(a->agent->connection_state()) << ", b "
            << agent::to_string(b->agent->connection_state());
    }

    // Sends until one copy arrives: the network may lose any datagram.
    std::string exchange(Peer& from, Peer& to, const std::string& text) {
        // The read is started before the first send and stays pending across the rounds, so one
        // reader serves all the copies.
        auto reading = rt::Pending<std::string>(rt, read_text(to.conn));
        // Up to 50 sends 20 ms apart, about one second. On a 5 ms link a copy that survives
        // arrives within its own step, so without loss the text is sent exactly once.
        for (int i = 0; i < 50 && !reading.ready(); ++i) {
            auto sent = rt.block_on(write_text(from.conn, text));
            // Two layers are checked: whether block_on produced a result at all, and whether the
            // send inside it succeeded.
            EXPECT_TRUE(sent && *sent) << (sent && !*sent ? sent->error().text : "");
            rt.advance(20ms);
        }
        // The fallback text makes a failed comparison explain itself.
        return reading.ready() ? reading.take() : "nothing arrived";
    }
};

// Builds the agents step by step instead of using connect_hosts, so that the New state can be seen
// before the start.
TEST_F(AgentSim, HostCandidatesConnectAndCarryDataBothWays) {
    world->set_link({0.0, 5ms});
    auto ca = config(host("a", "10.0.0.1"));
    auto cb = config(host("b", "10.0.0.2"));
    a = make(ca);
    b = make(cb);
    EXPECT_EQ(a->agent->connection_state(), ConnectionState::New);
    gather(*a);
    gather(*b);
    trade(*a, *b);
    trade(*b, *a);
    start(*a, *b);
    ASSERT_TRUE(rt.run_until([&] { return a->connected() && b->connected(); }, 10s));
    // Gives late notifications time to arrive, so the exact lists below also rule out additional
    // state changes or a second selected pair.
    rt.advance(100ms);

    const std::vector<ConnectionState> expected{ConnectionState::Checking, ConnectionState::Connected};
    EXPECT_EQ(a->states, expected);
    EXPECT_EQ(b->states, expected);
    // ASSERT rather than EXPECT, because index 0 is read next.
    ASSERT_EQ(a->selected.size(), 1u);
    ASSERT_EQ(b->selected.size(), 1u);
    // The port is not fixed by the configuration, so the expected text takes it from the gathered
    // candidate.
    EXPECT_EQ(a->selected[0].first, "udp4 host 10.0.0.1:" + std::to_string(a->candidates[0]->port()));
    EXPECT_EQ(a->end_markers, 1);
    EXPECT_FALSE(a->candidate_after_end);

    EXPECT_EQ(exchange(*a, *b, "from the caller"), "from the caller");
    EXPECT_EQ(exchange(*b, *a, "from the callee"), "from the callee");
    // The counters hold application bytes alone: 15 for this text, although connectivity checks
    // used the same sockets. This also relies on exchange having sent a single copy.
    EXPECT_EQ(a->conn->bytes_sent(), std::string("from the caller").size());
    EXPECT_EQ(b->conn->bytes_received(), std::string("from the caller").size());
    EXPECT_EQ(a->conn->local_addr()->to_string(), "10.0.0.1:" + std::to_string(a->candidates[0]->port()));
    EXPECT_EQ(a->conn->remote_addr()->ip.to_string(), "10.0.0.2");

    // Keepalives hold the pair while nothing else flows.
    rt.advance(20s);
    EXPECT_EQ(a->agent->connection_state(), ConnectionState::Connected);
    // Still one entry after 20 idle seconds: the pair was neither replaced nor announced again.
    EXPECT_EQ(a->selected.size(), 1u);
}

TEST_F(AgentSim, ConnectsThroughALossyNetwork) {
    connect_hosts(0.3);
    rt.advance(200ms);
    const std::vector<ConnectionState> expected{ConnectionState::Checking, ConnectionState::Connected};
    // Loss may delay the checks but must not add a Disconnected or Failed step, so the list equals
    // the one for a clean link.
    EXPECT_EQ(a->states, expected);
    EXPECT_EQ(b->states, expected);
    EXPECT_EQ(a->selected.size(), 1u);
    EXPECT_EQ(b->selected.size(), 1u);
    // Shows that datagrams were really lost; otherwise the test could pass without exercising any
    // retry.
    EXPECT_GT(world->dropped(), 0u);
    EXPECT_EQ(exchange(*a, *b, "despite loss"), "despite loss");
    EXPECT_EQ(exchange(*b, *a, "and back"), "and back");
}

TEST_F(AgentSim, ConnectsThroughANatWithAPeerReflexiveCandidate) {
    // The caller sits behind a port-restricted NAT and offers only its private host address;
    // the callee learns the caller's public address from its checks.
    auto ca = config(world->add_host("a", {iface("eth0", "192.168.1.10")},
                                     net::SimNat{*net::IpAddr::parse("203.0.113.1"), net::NatFiltering::AddressPortDependent}));
    auto cb = config(host("b", "198.51.100.2"));
    connect_pair(ca, cb);
    ASSERT_TRUE(rt.run_until([&] { return a->connected() && b->connected(); }, 30s));
    ASSERT_EQ(b->selected.size(), 1u);
    // In a selected entry the first text is the local side and the second the remote side. A
    // prefix is compared because the NAT chooses the public port.
    EXPECT_EQ(b->selected[0].second.rfind("udp4 prflx 203.0.113.1:", 0), 0u) << b->selected[0].second;
    EXPECT_EQ(exchange(*a, *b, "through the NAT"), "through the NAT");
}

TEST_F(AgentSim, RestartForgetsThePairAndTheAgentsConnectAgain) {
    connect_hosts();
    // Kept for the comparison further down, which shows that empty arguments to restart produce
    // new credentials.
    const auto old_creds = a->agent->get_local_user_credentials();
    ASSERT_TRUE(rt.block_on(a->agent->restart("", "")).value());
    ASSERT_TRUE(rt.block_on(b->agent->restart("", "")).value());
    // Lets the state notification reach the handler. The agents were already started, so a restart
    // leads to Checking; an agent that never started stays in New.
    rt.advance(10ms);
    EXPECT_EQ(a->states.back(), ConnectionState::Checking);
    EXPECT_EQ(a->selected.size(), 1u);  // no pair-change call for the cleared pair
    // The connection object survives the restart without a pair, and the test goes on using it
    // instead of dialling again.
    EXPECT_EQ(a->conn->get_selected_pair(), nullptr);
    EXPECT_NE(a->agent->get_local_user_credentials(), old_creds);
    EXPECT_EQ(a->agent->get_remote_user_credentials(), std::make_pair(std::string(), std::string()));
    EXPECT_TRUE(a->internal().local_candidates.empty());
    // Without a pair a send is no error; it succeeds with 0 bytes.
    EXPECT_EQ(rt.block_on(write_text(a->conn, "nowhere")).value(), net::Result<std::size_t>(0));

    // A new round: fresh credentials, candidates gathered again; the running checks pick them up.
    const auto [au, ap] = a->agent->get_local_user_credentials();
    const auto [bu, bp] = b->agent->get_local_user_credentials();
    // Each agent gets the other's new credentials. Both restarts must be over by now, because a
    // restart also clears the remote credentials.
    ASSERT_TRUE(a->agent->set_remote_credentials(bu, bp));
    ASSERT_TRUE(b->agent->set_remote_credentials(au, ap));
    // The recorded candidates and end markers belong to the first round and would otherwise mix
    // with those gathered next.
    a->candidates.clear();
    b->candidates.clear();
    a->end_markers = b->end_markers = 0;
    gather(*a);
    gather(*b);
    trade(*a, *b);
    trade(*b, *a);
    // selected is not cleared, so the first pair and the new one make two entries.
    ASSERT_TRUE(rt.run_until([&] { return a->selected.size() == 2 && b->selected.size() == 2; }, 10s));
    EXPECT_EQ(a->agent->connection_state(), ConnectionState::Connected);
    EXPECT_EQ(exchange(*a, *b, "after restart"), "after restart");
}

TEST_F(AgentSim, RestartRulesTable) {
    // A STUN server nobody answers keeps gathering running for five seconds.
    auto cfg = config(host("a", "10.0.0.1"));
    cfg.candidate_types = {CandidateType::Host, CandidateType::ServerReflexive};
    cfg.urls = {*url::Url::parse_url("stun:10.0.9.9")};
    a = make(cfg);
    // An empty error means the restart must succeed. Three ufrag characters (24 bits) and 16
    // password characters (128 bits) are just enough; two and 15 are not. With both too short the
    // ufrag error wins, so it is checked first. The two emoji pass where "ab" fails: they are two
    // characters but eight UTF-8 bytes, so characters are not what is counted.
    struct Case {
        std::string ufrag, pwd;
        std::optional<ErrorKind> error;
    } cases[] = {
        {"abc", std::string(16, 'p'), std::nullopt},
        {"ab", std::string(16, 'p'), ErrorKind::ErrLocalUfragInsufficientBits},
        {"abc", std::string(15, 'p'), ErrorKind::ErrLocalPwdInsufficientBits},
        {"ab", std::string(10, 'p'), ErrorKind::ErrLocalUfragInsufficientBits},
        {"\U0001F600\U0001F600", std::string(16, 'p'), std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = rt.block_on(a->agent->restart(c.ufrag, c.pwd));
        // The outer layer says that the call finished, the inner one whether the restart was
        // accepted.
        ASSERT_TRUE(r.has_value());
        if (c.error) {
            ASSERT_FALSE(*r) << c.ufrag;
            EXPECT_EQ(r->error().kind(), *c.error);
        } else {
            EXPECT_TRUE(*r) << c.ufrag;
            EXPECT_EQ(a->agent->get_local_user_credentials().first, c.ufrag);
        }
    }
    // Never started: the state stays New and nothing is reported.
    rt.advance(10ms);
    // Several restarts were accepted above, yet the handler saw no state.
    EXPECT_TRUE(a->states.empty());

    // Not while gathering; afterwards it sets New so gathering may run again.
    ASSERT_TRUE(a->agent->gather_candidates());
    // gather_candidates starts work that the runtime carries out; polling lets it begin, and the
    // state becomes Gathering.
    rt.poll();
    ASSERT_EQ(a->agent->gathering_state(), agent::GatheringState::Gathering);
    EXPECT_EQ(rt.block_on(a->agent->restart("", ""))->error().kind(), ErrorKind::ErrRestartWhenGathering);
    // Six seconds cover the five-second wait for the silent server.
    ASSERT_TRUE(rt.run_until([&] { return a->agent->gathering_state() == agent::GatheringState::Complete; }, 6s));
    // A finished gathering cannot be repeated directly. The restart below is what makes it
    // possible again.
    EXPECT_EQ(a->agent->gather_candidates().error().kind(), ErrorKind::ErrMultipleGatherAttempted);
    EXPECT_TRUE(*rt.block_on(a->agent->restart("", "")));
    EXPECT_EQ(a->agent->gathering_state(), agent::GatheringState::New);
}

TEST_F(AgentSim, CloseEndsTheConnectionAndClosedIsTheLastState) {
    connect_hosts();
    // This read must already be waiting when close runs; the advance below gets it there.
    auto pending_read = rt::Pending<std::string>(rt, read_text(a->conn));
    rt.advance(10ms);
    const std::size_t tasks_before = rt.live_tasks();
    ASSERT_TRUE(*rt.block_on(a->agent->close()));
    rt.advance(10ms);

    EXPECT_EQ(a->states.back(), ConnectionState::Closed);
    ASSERT_TRUE(pending_read.ready());
    // A read caught waiting by the close is ended by the buffer and carries its error. A read
    // begun afterwards is refused by the connection itself, hence the different text below.
    EXPECT_EQ(pending_read.take(), "error: buffer: closed");
    EXPECT_EQ(rt.block_on(read_text(a->conn)), std::optional<std::string>("error: Conn is closed"));
    EXPECT_EQ(rt.block_on(write_text(a->conn, "late"))->error().text, "Conn is closed");
    EXPECT_EQ(rt.block_on(a->agent->close())->error().kind(), ErrorKind::ErrClosed);
    auto again = rt.block_on(a->agent->dial(std::nullopt, "ufrag", "password-password"));
    // The agent was started once by connect_hosts, and that rule answers before the closed state
    // does, so the error is not ErrClosed.
    EXPECT_EQ(again->error().kind(), ErrorKind::ErrMultipleStart);
    EXPECT_TRUE(a->internal().local_candidates.empty());
    // The notifiers, the check loop and every receive loop of the closed agent have ended.
    EXPECT_LT(rt.live_tasks(), tasks_before);
    // The count must not grow over the next five seconds, which shows that nothing is reported
    // after Closed.
    const std::size_t states = a->states.size();
    rt.advance(5s);
    EXPECT_EQ(a->states.size(), states);
    // The credentials can still be read after close; a generated ufrag has 16 characters.
    EXPECT_EQ(a->agent->get_local_user_credentials().first.size(), 16u);
}

TEST_F(AgentSim, CancelEndsAWaitingDial) {
    a = make(config(host("a", "10.0.0.1")));
    rt::SignalSender cancel;
    std::optional<agent::Result<std::shared_ptr<agent::AgentConn>>> result;
    // The lambda captures nothing and gets its data as arguments. Captures live in the lambda
    // object, which is gone once this statement ends, while arguments are kept in the coroutine
    // frame. The raw pointer requires result to outlive the task.
    rt.spawn([](std::shared_ptr<agent::Agent> ag, rt::SignalReceiver c,
                std::optional<agent::Result<std::shared_ptr<agent::AgentConn>>>* out) -> rt::Task<void> {
        out->emplace(co_await ag->dial(c, "remote", "remote-password-1"));
    }(a->agent, cancel.subscribe(), &result));
    // No remote candidate was supplied, so the dial has nothing to connect to and keeps waiting.
    rt.advance(500ms);
    EXPECT_FALSE(result.has_value());
    cancel.fire();
    // Firing just wakes the dial; the task needs a turn of the runtime to store its result.
    rt.advance(1ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->error().kind(), ErrorKind::ErrCanceledByCaller);
}

TEST_F(AgentSim, StartRulesTable) {
    a = make(config(host("a", "10.0.0.1")));
    auto& ai = a->internal();
    // A refused start leaves the agent startable: after the two refusals for empty credentials the
    // same agent starts normally.
    EXPECT_EQ(rt.block_on(ai.start_connectivity_checks(true, "", "pwd"))->error().kind(), ErrorKind::ErrRemoteUfragEmpty);
    EXPECT_FALSE(ai.is_controlling);  // the role is stored only by a start that passes the checks
    EXPECT_EQ(rt.block_on(ai.start_connectivity_checks(true, "u", ""))->error().kind(), ErrorKind::ErrRemotePwdEmpty);
    EXPECT_TRUE(*rt.block_on(ai.start_connectivity_checks(true, "u", "p")));
    EXPECT_STREQ(ai.get_name(), "controlling");
    // Asks for the opposite role, so the name check that follows shows that a refused second start
    // does not overwrite the stored role.
    EXPECT_EQ(rt.block_on(ai.start_connectivity_checks(false, "u", "p"))->error().kind(), ErrorKind::ErrMultipleStart);
    EXPECT_STREQ(ai.get_name(), "controlling");
}

TEST_F(AgentSim, AgentConnSendsOnTheBestUsablePair) {
    a = make(config(host("a", "10.0.0.1")));
    auto& ai = a->internal();
    // Taken from the agent without dialling. The test fills the checklist by hand, so pair states
    // and priorities are exactly those set below.
    auto conn = ai.agent_conn;
    EXPECT_EQ(rt.block_on(write_text(conn, "x"))->value(), 0u);  // no pair at all

    auto peer_net = host("peer", "10.0.0.2");
    auto peer = *peer_net->bind_udp(*net::SocketAddr::parse("10.0.0.2:9000"));
    auto local_net = host("a2", "10.0.0.3");
    auto local_sock = *local_net->bind_udp(*net::SocketAddr::parse("10.0.0.3:9001"));
    // The local candidates share one address and one socket and differ in priority alone. With the
    // same remote throughout, that priority decides how the pairs rank.
    auto make_local = [&](std::uint32_t prio) {
        CandidateConfig c;
        c.network = "udp";
        c.address = "10.0.0.3";
        c.port = 9001;
        c.priority = prio;
        c.conn = local_sock;
        return std::make_shared<Candidate>(*candidate::new_candidate_host({c, TcpType::Unspecified}));
    };
    auto remote = std::make_shared<Candidate>(*candidate::unmarshal_candidate("1 1 udp 100 10.0.0.2 9000 typ host"));
    auto add = [&](std::uint32_t prio, CandidatePairState state) {
        auto p = std::make_shared<CandidatePair>(make_local(prio), remote, true);
        p->state = state;
        conn->checklist.push_back(p);
        return p;
    };
    // Has the highest priority of all the pairs but is Failed, so it must never be chosen.
    add(1000, CandidatePairState::Failed);
    EXPECT_EQ(rt.block_on(write_text(conn, "x"))->value(), 0u);  // only a failed pair
    // The next pair has the same priority and state; the earlier one must win the tie, which is
    // why its pointer is kept.
    auto ten = add(10, CandidatePairState::Waiting);
    add(10, CandidatePairState::Waiting);
    auto five = add(5, CandidatePairState::Succeeded);
    EXPECT_EQ(conn->get_best_available_candidate_pair(), ten);
    // A valid pair must have Succeeded, so priority 5 wins here although the waiting pairs rank
    // higher.
    EXPECT_EQ(conn->get_best_valid_candidate_pair(), five);
    // InProgress counts as available, so 12 now beats 10.
    auto twelve = add(12, CandidatePairState::InProgress);
    EXPECT_EQ(conn->get_best_available_candidate_pair(), twelve);
    EXPECT_EQ(rt.block_on(write_text(conn, "hello"))->value(), 5u);

    // STUN is the agent's: a 20-byte buffer with the magic cookie is refused, 19 bytes are not.
    std::vector<std::uint8_t> stunlike(20, 0);
    // Bytes 4 to 7 are where a STUN header carries its magic cookie, 0x2112A442. The header is 20
    // bytes long, so 19 bytes cannot be a STUN message.
    stunlike[4] = 0x21, stunlike[5] = 0x12, stunlike[6] = 0xA4, stunlike[7] = 0x42;
    auto refused = rt.block_on(conn->send(stunlike));
    EXPECT_EQ(refused->error().text, "ErrIceWriteStunMessage");
    stunlike.pop_back();
    EXPECT_EQ(rt.block_on(conn->send(stunlike))->value(), 19u);
    // The addresses come from the selected pair. Pairs were merely put in the checklist here and
    // none was selected, although sending already works.
    EXPECT_EQ(conn->local_addr().error().text, "Addr Not Available");
    EXPECT_FALSE(conn->remote_addr());
    EXPECT_EQ(rt.block_on(conn->connect(net::SocketAddr()))->error().text, "Not applicable");
    rt.block_on(conn->close());
    EXPECT_EQ(rt.block_on(write_text(conn, "still"))->value(), 5u);  // its own close changes nothing
    // The test bound both sockets itself, so it closes them itself.
    rt.block_on(local_sock->close());
    rt.block_on(peer->close());
}

TEST_F(AgentSim, ShortReadsLoseOnlyThatPacket) {
    a = make(config(host("a", "10.0.0.1")));
    auto conn = a->internal().agent_conn;
    ASSERT_TRUE(conn->buffer.write(std::vector<std::uint8_t>(120, 1)));
    ASSERT_TRUE(conn->buffer.write(std::vector<std::uint8_t>(30, 2)));
    std::vector<std::uint8_t> small(100);
    // The 120-byte packet does not fit into 100 bytes and is discarded whole: the next read
    // returns the 30-byte packet, not the remaining 20 bytes.
    EXPECT_EQ(rt.block_on(conn->recv(small))->error().text, "buffer: short buffer");
    EXPECT_EQ(rt.block_on(conn->recv(small))->value(), 30u);
    // The buffer stores whole packets up to its byte bound.
    net::PacketBuffer tiny(rt, 10);
    EXPECT_TRUE(tiny.write(std::vector<std::uint8_t>(8, 0)));
    // 8 + 1 = 9 is below the bound of 10 and still refused, so the bound covers more than the
    // payload bytes.
    EXPECT_EQ(tiny.write(std::vector<std::uint8_t>(1, 0)).error().text, "buffer: full");
    // One byte more than a 16-bit length can express; this is a different error from a full
    // buffer.
    EXPECT_EQ(conn->buffer.write(std::vector<std::uint8_t>(65536, 0)).error().text, "buffer: packet too big");
}

TEST_F(AgentSim, EventsWithoutAHandlerAreDropped) {
    // Created directly, not through make, so that no state handler is registered yet.
    auto created = rt.block_on(agent::Agent::create(rt, config(host("a", "10.0.0.1"))));
    auto agent = **created;
    auto& ai = agent->internal();
    rt.block_on(ai.update_connection_state(ConnectionState::Checking));
    // The first event must be taken off the queue while no handler exists; otherwise the handler
    // set next might still receive it.
    rt.advance(1ms);
    std::vector<ConnectionState> seen;
    agent->on_connection_state_change([&](ConnectionState s) { seen.push_back(s); });
    rt.block_on(ai.update_connection_state(ConnectionState::Checking));  // no change, nothing queued
    rt.block_on(ai.update_connection_state(ConnectionState::Disconnected));
    rt.advance(1ms);
    EXPECT_EQ(seen, (std::vector<ConnectionState>{ConnectionState::Disconnected}));

    // A replaced handler: the next event goes to the new one.
    std::vector<ConnectionState> second;
    agent->on_connection_state_change([&](ConnectionState s) { second.push_back(s); });
    // Closing produces the Closed event, which must reach the second handler and leave the first
    // one's list at one entry.
    rt.block_on(agent->close());
    rt.advance(1ms);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(second, (std::vector<ConnectionState>{ConnectionState::Closed}));
}

TEST_F(AgentSim, AWaitingHandlerHoldsBackTheNextCandidate) {
    auto multi = world->add_host("m", {iface("e0", "10.1.0.1"), iface("e1", "10.1.0.2"), iface("e2", "10.1.0.3")});
    auto created = rt.block_on(agent::Agent::create(rt, config(multi)));
    auto agent = **created;
    std::vector<std::string> seen;
    // The handler takes 100 ms per candidate; deliveries stay in order and never overlap.
    agent->on_candidate(agent::OnCandidateHandler([&](std::shared_ptr<Candidate> c) -> rt::Task<void> {
        // A null candidate marks the end of gathering.
        seen.push_back(c ? c->address() : "end");
        co_await rt::sleep_for(rt, 100ms);
        seen.push_back("done");
    }));
    ASSERT_TRUE(agent->gather_candidates());
    // The first call runs from 0 to 100 ms and the second starts at 100 ms, so at 150 ms there are
    // two starts and one "done".
    rt.advance(150ms);
    EXPECT_EQ(seen, (std::vector<std::string>{"10.1.0.1", "done", "10.1.0.2"}));
    // Three candidates and the end marker take 4 * 100 ms, well within this time. The end marker
    // waits its turn like the others.
    rt.advance(1s);
    EXPECT_EQ(seen, (std::vector<std::string>{"10.1.0.1", "done", "10.1.0.2", "done", "10.1.0.3", "done", "end", "done"}));
    rt.block_on(agent->close());
}

TEST_F(AgentSim, GatheringRulesTable) {
    a = make(config(host("a", "10.0.0.1")));
    EXPECT_EQ(a->agent->gathering_state(), agent::GatheringState::New);

    auto created = rt.block_on(agent::Agent::create(rt, config(host("x", "10.0.0.9"))));
    auto bare = **created;
    // Without a candidate handler gathering is refused before it begins, and the state stays New.
    EXPECT_EQ(bare->gather_candidates().error().kind(), ErrorKind::ErrNoOnCandidateHandler);
    EXPECT_EQ(bare->gathering_state(), agent::GatheringState::New);
    rt.block_on(bare->close());

    // Relay only and no TURN server: only the end marker.
    auto relay_cfg = config(host("r", "10.0.0.5"));
    relay_cfg.candidate_types = {CandidateType::Relay};
    b = make(relay_cfg);
    gather(*b);
    EXPECT_TRUE(b->candidates.empty());
    EXPECT_EQ(b->end_markers, 1);
    EXPECT_EQ(b->agent->gathering_state(), agent::GatheringState::Complete);

    // Two interfaces with the same address give one host candidate; loopback only when asked.
    auto dup_net = world->add_host("d", {iface("e0", "10.2.0.1"), iface("e1", "10.2.0.1"), iface("lo", "127.0.0.1")});
    auto da = make(config(dup_net));
    gather(*da);
    // Three addresses are offered: one is a duplicate and one is loopback, which leaves one.
    EXPECT_EQ(da->candidates.size(), 1u);
    rt.block_on(da->agent->close());
}

TEST_F(AgentSim, CandidateSetsRefuseDuplicatesAndPairByNetworkType) {
    a = make(config(host("a", "10.0.0.1")));
    gather(*a);
    auto& ai = a->internal();
    ASSERT_EQ(ai.local_candidates[NetworkType::Udp4].size(), 1u);

    // The same local candidate again: started, closed at once, not stored or announced.
    auto again_sock = *host("a-twin", "10.0.0.1")->bind_udp(*net::SocketAddr::parse("10.0.0.1:5555"));
    CandidateConfig cfg;
    cfg.network = "udp";
    // Address and port are copied from the gathered candidate although the socket is bound to port
    // 5555. Equality therefore rests on the candidate's own fields, not on its socket.
    cfg.address = a->candidates[0]->address();
    cfg.port = a->candidates[0]->port();
    cfg.conn = again_sock;
    auto twin = std::make_shared<Candidate>(*candidate::new_candidate_host({cfg, TcpType::Unspecified}));
    rt.block_on(ai.add_candidate(twin));
    rt.advance(1ms);
    EXPECT_EQ(ai.local_candidates[NetworkType::Udp4].size(), 1u);
    EXPECT_EQ(a->candidates.size(), 1u);
    EXPECT_FALSE(again_sock->local_addr());  // its socket was closed

    auto remote = [](const char* text) { return std::make_shared<Candidate>(*candidate::unmarshal_candidate(text)); };
    rt.block_on(ai.add_remote_candidate(remote("1 1 udp 1 10.0.0.2 9 typ host")));
    // Foundation 2 and priority 7 differ from the first candidate, yet the two are equal: neither
    // field takes part in the comparison.
    rt.block_on(ai.add_remote_candidate(remote("2 1 udp 7 10.0.0.2 9 typ host")));  // equal: ignored
    rt.block_on(ai.add_remote_candidate(remote("1 1 udp 1 2001:db8::2 9 typ host")));
    // Three were offered and one was a duplicate. The IPv6 candidate is stored even though it
    // forms no pair.
    EXPECT_EQ(ai.remote_candidate_count(), 2u);
    ASSERT_EQ(ai.agent_conn->checklist.size(), 1u);  // the Udp6 remote has no Udp4 partner
    EXPECT_EQ(ai.agent_conn->checklist[0]->remote->network_type(), NetworkType::Udp4);
}

TEST_F(AgentSim, RemoteCandidatesAreBoundedAndTheExcessIsDroppedWithADiagnostic) {
    a = make(config(host("a", "10.0.0.1")));
    gather(*a);
    std::vector<std::string> warnings;
    // The sink holds a reference to warnings, so it has to be removed before that vector goes out
    // of scope.
    log::set_sink([&](log::Level l, const std::string& t) {
        if (l == log::Level::Warn && t.find("remote candidate dropped") != std::string::npos) warnings.push_back(t);
    }, log::Level::Warn);
    for (int i = 0; i < 70; ++i) {
        auto c = candidate::unmarshal_candidate("1 1 udp 1 10.9." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) +
                                                " 9 typ host");
        ASSERT_TRUE(a->agent->add_remote_candidate(std::make_shared<Candidate>(std::move(*c))));
    }
    // The public entry returns before the candidates are stored; this lets the queued additions
    // run.
    rt.advance(10ms);
    log::set_sink(nullptr, log::Level::Off);
    EXPECT_EQ(a->internal().remote_candidate_count(), 64u);
    // One local UDP candidate paired with 64 remotes gives 64 pairs, so the bound on remotes
    // limits the checklist too.
    EXPECT_EQ(a->internal().agent_conn->checklist.size(), 64u);
    // 70 - 64 = 6. The first one dropped has i = 64 and so the address ending in 65: the earliest
    // candidates are kept and the latest refused.
    EXPECT_EQ(warnings.size(), 6u);
    ASSERT_FALSE(warnings.empty());
    EXPECT_NE(warnings[0].find("10.9.0.65"), std::string::npos) << warnings[0];

    // Learned peer-reflexive candidates count too; a restart empties the set and lifts the bound.
    rt.block_on(a->agent->restart("", ""));
    EXPECT_EQ(a->internal().remote_candidate_count(), 0u);
}

TEST_F(AgentSim, ACandidateClosesOnceAndWritesNothingWithoutASocket) {
    auto remote = std::make_shared<Candidate>(*candidate::unmarshal_candidate("1 1 udp 1 10.0.0.2 9 typ host"));
    EXPECT_EQ(remote->last_sent(), 0u);
    // A candidate parsed from text has no socket. The write reports 0 bytes without an error and
    // still records the send time.
    EXPECT_EQ(rt.block_on(remote->write_to(bytes("x"), *remote, clock))->value(), 0u);
    EXPECT_EQ(remote->last_sent(), clock.wall_ns());
    EXPECT_EQ(rt.block_on(remote->close())->error().kind(), ErrorKind::ErrClosed);  // never started

    a = make(config(host("a", "10.0.0.1")));
    gather(*a);
    auto local = a->candidates.at(0);
    // Counted while the receive loop is running, for the comparison after the close.
    const std::size_t loops = rt.live_tasks();
    EXPECT_TRUE(*rt.block_on(local->close()));
    rt.advance(1ms);
    EXPECT_LT(rt.live_tasks(), loops);  // its receive loop ended
    EXPECT_FALSE(local->conn()->local_addr());
    EXPECT_EQ(rt.block_on(local->close())->error().kind(), ErrorKind::ErrClosed);
    // A send through the closed socket fails and keeps the last send time.
    const auto before = local->last_sent();
    // Moves the clock on, so a send time wrongly recorded by the failed write would differ from
    // the saved one.
    rt.advance(1s);
    auto failed = rt.block_on(local->write_to(bytes("x"), *remote, clock));
    EXPECT_EQ(failed->error().kind(), ErrorKind::Util);
    EXPECT_EQ(local->last_sent(), before);
}

TEST_F(AgentSim, RemoteCandidateFiltersOfThePublicEntry) {
    a = make(config(host("a", "10.0.0.1")));
    auto active = candidate::unmarshal_candidate("1 1 tcp 1 10.0.0.2 9 typ host tcptype active");
    auto passive = candidate::unmarshal_candidate("1 1 tcp 1 10.0.0.3 9 typ host tcptype passive");
    auto named = candidate::unmarshal_candidate("1 1 udp 1 peer.local 9 typ host");
    // All three are accepted with success; the filtering happens afterwards, so the caller gets no
    // error for a candidate that is ignored.
    for (auto* c : {&active, &passive, &named}) ASSERT_TRUE(a->agent->add_remote_candidate(std::make_shared<Candidate>(**c)));
    rt.advance(10ms);
    // The active TCP candidate is ignored, the ".local" one dropped (mDNS is disabled).
    EXPECT_EQ(a->internal().remote_candidate_count(), 1u);
    // The passive TCP candidate is the one left, so the first list in the map must hold it.
    EXPECT_EQ(a->internal().remote_candidates.begin()->second[0]->address(), "10.0.0.3");
    EXPECT_EQ(a->internal().mdns_resolutions, 0u);
}

}  // namespace

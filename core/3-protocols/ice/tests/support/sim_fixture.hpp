/*
 * Runs ICE agents in one thread on a simulated network whose clock moves only as the test drives
 * the runtime. make creates an agent and wires its handlers to a Peer, which collects what they
 * report. The usual order is make, gather, trade, start, and connect_pair does all of it for two
 * agents. start only spawns the two connection tasks, so the test must go on running the runtime
 * and then look at conn or start_error.
 */
#pragma once
// Agents on the simulated network with a manual clock: what their handlers saw, and helpers
// to gather, trade candidates as text and start the checks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <quoralin/ice/agent/agent.hpp>
#include <quoralin/ice/agent/agent_conn.hpp>
#include <quoralin/ice/net/sim_net.hpp>

#include "agent/agent_internal.hpp"

namespace ice_test {

using namespace quoralin::ice;
using namespace std::chrono_literals;
using agent::ConnectionState;

// The handlers and run_start keep a raw pointer to this record, so it must stay at one address
// while its agent is in use.
struct Peer {
    std::shared_ptr<agent::Agent> agent;
    std::vector<ConnectionState> states;
    std::vector<std::shared_ptr<Candidate>> candidates;
    int end_markers = 0;
    // Set when a candidate is reported after the null one that ends gathering.
    bool candidate_after_end = false;
    std::vector<std::pair<std::string, std::string>> selected;  // local and remote text per pair change
    std::shared_ptr<agent::AgentConn> conn;
    std::optional<agent::Error> start_error;
    bool started = false;

    agent::AgentInternal& internal() const { return agent->internal(); }
    bool connected() const { return conn != nullptr; }
};

inline net::Interface iface(const std::string& name, const char* ip) {
    return net::Interface{name, {net::InterfaceAddr{*net::IpAddr::parse(ip), 24}}};
}

class SimFixture : public ::testing::Test {
protected:
    // The order of these members matters: the runtime refers to the clock and the world to the
    // runtime, and destruction goes in reverse.
    rt::ManualClock clock;
    rt::Runtime rt{clock};
    std::shared_ptr<net::SimWorld> world = net::SimWorld::create(rt, 7);

    ~SimFixture() override {
        // Agents go before the runtime they live on.
        for (auto* p : {&a, &b})
            if (*p && (*p)->agent) {
                // Closing is a task, so it needs a runtime that still works; the limit is 5
                // seconds.
                rt.block_on((*p)->agent->close(), 5s);
                (*p)->agent.reset();
            }
    }

    std::shared_ptr<net::Net> host(const std::string& name, const char* ip, std::optional<net::SimNat> nat = std::nullopt) {
        return world->add_host(name, {iface("eth0", ip)}, nat);
    }

    // Limits gathering to host candidates on UDP over IPv4, with mDNS off so that they carry plain
    // addresses.
    static agent::AgentConfig config(std::shared_ptr<net::Net> n) {
        agent::AgentConfig c;
        c.multicast_dns_mode = agent::MulticastDnsMode::Disabled;
        c.network_types = {NetworkType::Udp4};
        c.candidate_types = {CandidateType::Host};
        c.net = std::move(n);
        return c;
    }

    std::unique_ptr<Peer> make(agent::AgentConfig cfg) {
        auto created = rt.block_on(agent::Agent::create(rt, std::move(cfg)));
        // Two layers can fail: the outer one is empty when the task gave no result in block_on,
        // the inner one holds the agent's own error. Either way the test is marked failed and the
        // Peer comes back with a null agent.
        EXPECT_TRUE(created && *created) << (created && !*created ? created->error().text() : "no result");
        auto p = std::make_unique<Peer>();
        if (!created || !*created) return p;
        p->agent = **created;
        // Moving the unique_ptr to the caller does not move the Peer itself, so this pointer stays
        // good.
        Peer* raw = p.get();
        p->agent->on_connection_state_change([raw](ConnectionState s) { raw->states.push_back(s); });
        p->agent->on_candidate([raw](std::shared_ptr<Candidate> c) {
            // A null candidate marks the end of gathering, which gather waits for.
            if (!c) {
                ++raw->end_markers;
                return;
            }
            if (raw->end_markers) raw->candidate_after_end = true;
            raw->candidates.push_back(std::move(c));
        });
        p->agent->on_selected_candidate_pair_change([raw](std::shared_ptr<Candidate> l, std::shared_ptr<Candidate> r) {
            raw->selected.emplace_back(l->to_string(), r->to_string());
        });
        return p;
    }

    void gather(Peer& p) {
        ASSERT_TRUE(p.agent->gather_candidates());
        // Handlers report only while the runtime is driven, so this both runs the agent and waits
        // for its end marker.
        ASSERT_TRUE(rt.run_until([&] { return p.end_markers > 0; }, 10s));
    }

    // Hands each side the other's candidates through their text form.
    static void trade(Peer& from, Peer& to) {
        // Going through text gives the receiver its own Candidate object, holding only what the
        // text form carries.
        for (const auto& c : from.candidates) {
            auto parsed = candidate::unmarshal_candidate(candidate::marshal_candidate(*c));
            ASSERT_TRUE(parsed) << parsed.error().text();
            ASSERT_TRUE(to.agent->add_remote_candidate(std::make_shared<Candidate>(std::move(*parsed))));
        }
    }

    // The strings are taken by value because the coroutine outlives the locals of start. The error
    // first put in r is a placeholder that either branch replaces.
    static rt::Task<void> run_start(Peer* p, bool controlling, std::string ufrag, std::string pwd) {
        auto agent = p->agent;
        // One co_await per statement: GCC 12 mishandles co_await inside a conditional expression.
        agent::Result<std::shared_ptr<agent::AgentConn>> r = agent::fail(agent::ErrorKind::ErrUnknownType);
        if (controlling)
            r = co_await agent->dial(std::nullopt, ufrag, pwd);
        else
            r = co_await agent->accept(std::nullopt, ufrag, pwd);
        if (r)
            p->conn = *r;
        else
            p->start_error = r.error();
        p->started = true;
    }

    void start(Peer& controlling, Peer& controlled) {
        // Credentials are crossed: the controlling side dials with the other's ufrag and password,
        // and the controlled side accepts with the first one's.
        const auto [cu, cp] = controlling.agent->get_local_user_credentials();
        const auto [du, dp] = controlled.agent->get_local_user_credentials();
        rt.spawn(run_start(&controlling, true, du, dp));
        rt.spawn(run_start(&controlled, false, cu, cp));
    }

    // Two agents on hosts 10.0.0.1 and 10.0.0.2, gathered, traded and started.
    void connect_pair(agent::AgentConfig ca, agent::AgentConfig cb) {
        a = make(std::move(ca));
        b = make(std::move(cb));
        gather(*a);
        gather(*b);
        trade(*a, *b);
        trade(*b, *a);
        start(*a, *b);
    }

    // Declared last, so both go before the world, runtime and clock they depend on.
    std::unique_ptr<Peer> a;
    std::unique_ptr<Peer> b;
};

}  // namespace ice_test

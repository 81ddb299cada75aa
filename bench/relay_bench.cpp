// Traffic over the agent's connection through a coturn relay, over UDP and over TCP to the
// server, against a direct host pair on the same loopback in the same run: the round trip of a
// small packet (the latency the relay adds) and the time to carry a burst of call-sized packets
// (its throughput). Both agents of a pair share one runtime; coturn runs as its own process.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <quoralin/ice/agent/agent.hpp>
#include <quoralin/ice/agent/agent_conn.hpp>

#include "bench_support.hpp"
#include "ice_bench_support.hpp"
#include "support/coturn.hpp"

namespace {

using namespace quoralin::ice;
using namespace std::chrono_literals;

// Larger bursts overflow a socket buffer on coturn's two extra hops and measure the loss wait.
constexpr std::size_t kBurst = 16;
// A burst is 16 x 1200 = 19200 bytes, and one packet fits the 1500-byte receive buffers below.
constexpr std::size_t kPacket = 1200;

// The candidate callback and the coroutines write here through a raw `Side*`, so a Side must stay
// at one address for as long as they can run.
struct Side {
    std::shared_ptr<agent::Agent> agent;
    std::vector<std::shared_ptr<Candidate>> candidates;
    bool ended = false;
    std::shared_ptr<agent::AgentConn> conn;
    std::uint64_t pongs = 0;   // echoes back at the dialling side
    std::uint64_t packets = 0;  // burst packets at the answering side
};

// Two connected agents: A dials, B answers; B echoes pings and counts everything else.
struct Pair {
    Side a, b;
    // Set only once both sides hold a connection; the benchmarks skip a pair without it.
    bool ok = false;
};

// Dials or accepts with the other side's credentials. On failure `conn` stays null, which
// `connect` notices only as its wait running out. The strings are taken by value so the coroutine
// owns them across its suspensions.
rt::Task<void> start(Side* s, bool controlling, std::string ufrag, std::string pwd) {
    agent::Result<std::shared_ptr<agent::AgentConn>> r = agent::fail(agent::ErrorKind::ErrUnknownType);
    if (controlling)
        r = co_await s->agent->dial(std::nullopt, ufrag, pwd);
    else
        r = co_await s->agent->accept(std::nullopt, ufrag, pwd);
    if (r) s->conn = *r;
}

// Ends when the agent closes.
rt::Task<void> answer_loop(Side* s, std::shared_ptr<agent::AgentConn> conn) {
    std::vector<std::uint8_t> buf(1500);
    for (;;) {
        auto r = co_await conn->recv(buf);
        if (!r) co_return;
        // The first byte tells the traffic apart: 'P' is echoed at its received length, while
        // anything else, an empty packet included, is counted. The send is awaited before the next
        // receive reuses `buf`.
        if (*r > 0 && buf[0] == 'P')
            (void)co_await conn->send(std::span<const std::uint8_t>(buf.data(), *r));
        else
            ++s->packets;
    }
}

// Counts whatever arrives without looking at it, which works because the answering side sends back
// nothing but pings.
rt::Task<void> dial_loop(Side* s, std::shared_ptr<agent::AgentConn> conn) {
    std::vector<std::uint8_t> buf(1500);
    for (;;) {
        auto r = co_await conn->recv(buf);
        if (!r) co_return;
        ++s->pongs;
    }
}

agent::AgentConfig config(std::optional<url::Url> relay) {
    agent::AgentConfig cfg;
    cfg.multicast_dns_mode = agent::MulticastDnsMode::Disabled;
    cfg.network_types = {NetworkType::Udp4};
    cfg.include_loopback = true;
    *cfg.interface_filter = [](const std::string& n) { return n == "lo"; };
    if (relay) {
        // With a relay given, only relay candidates are gathered, so the agents cannot settle on
        // the direct path and measure that instead.
        cfg.candidate_types = {CandidateType::Relay};
        cfg.urls = {*relay};
    } else {
        cfg.candidate_types = {CandidateType::Host};
    }
    return cfg;
}

// Builds one pair in a fixed order: gather on both sides, swap candidates, swap credentials,
// connect, then start the receive loops. A failure returns the pair with `ok` false, possibly with
// just one agent made. The Pair lives on the heap because callbacks keep pointers into it.
std::unique_ptr<Pair> connect(rt::Runtime& rt, const std::optional<url::Url>& relay) {
    auto p = std::make_unique<Pair>();
    for (Side* s : {&p->a, &p->b}) {
        auto created = rt.block_on(agent::Agent::create(rt, config(relay)));
        if (!created || !*created) return p;
        s->agent = **created;
        // Registered before gathering starts, so no candidate is missed; a null candidate marks
        // the end of gathering.
        s->agent->on_candidate([s](std::shared_ptr<Candidate> c) {
            if (c)
                s->candidates.push_back(c);
            else
                s->ended = true;
        });
        quoralin::bench::must(s->agent->gather_candidates(), "gather candidates");
    }
    rt.run_until([&] { return p->a.ended && p->b.ended; }, 10s);
    // Each candidate goes through its text form and back, as signalling would carry it, so the
    // other agent gets an object of its own.
    for (auto [from, to] : {std::pair{&p->a, &p->b}, std::pair{&p->b, &p->a}})
        for (const auto& c : from->candidates)
            quoralin::bench::must(to->agent->add_remote_candidate(std::make_shared<Candidate>(
                                      *candidate::unmarshal_candidate(candidate::marshal_candidate(*c)))),
                                  "add a remote candidate");
    const auto [au, ap] = p->a.agent->get_local_user_credentials();
    const auto [bu, bp] = p->b.agent->get_local_user_credentials();
    // The credentials cross over: A dials with B's, and B accepts with A's.
    rt.spawn(start(&p->a, true, bu, bp));
    rt.spawn(start(&p->b, false, au, ap));
    p->ok = rt.run_until([&] { return p->a.conn && p->b.conn; }, 10s);
    if (p->ok) {
        rt.spawn(answer_loop(&p->b, p->b.conn));
        rt.spawn(dial_loop(&p->a, p->a.conn));
    }
    return p;
}

// Takes the bytes by value: they live in the coroutine's frame until the send ends, even if the
// caller has already returned.
rt::Task<void> send_one(std::shared_ptr<agent::AgentConn> conn, std::vector<std::uint8_t> bytes) {
    (void)co_await conn->send(bytes);
}

rt::Task<void> send_burst(std::shared_ptr<agent::AgentConn> conn) {
    const std::vector<std::uint8_t> packet(kPacket, 'D');
    for (std::size_t i = 0; i < kBurst; ++i) (void)co_await conn->send(packet);
}

// Members are destroyed in reverse order, so the runtime outlives coturn and the agents that were
// created on it.
struct World {
    rt::Runtime rt;
    std::unique_ptr<ice_test::Coturn> coturn;
    std::unique_ptr<Pair> direct, udp, tcp;
};
World* world = nullptr;

void round_trip(benchmark::State& state, Pair* p) {
    if (!p || !p->ok) {
        state.SkipWithError("the agents did not connect");
        return;
    }
    const std::vector<std::uint8_t> ping(100, 'P');
    for (auto _ : state) {
        // The target is relative because `pongs` runs on across iterations and repetitions: at 400
        // echoes, the next ping waits for 401.
        const std::uint64_t want = p->a.pongs + 1;
        const auto t0 = std::chrono::steady_clock::now();
        world->rt.spawn(send_one(p->a.conn, ping));
        if (!world->rt.run_until([&] { return p->a.pongs >= want; }, 1s)) {
            state.SkipWithError("a ping was lost");
            return;
        }
        // The clock starts before the spawn, so the time covers scheduling the send, both
        // directions and B's echo.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
}

void burst(benchmark::State& state, Pair* p) {
    if (!p || !p->ok) {
        state.SkipWithError("the agents did not connect");
        return;
    }
    std::uint64_t carried = 0;
    for (auto _ : state) {
        const std::uint64_t before = p->b.packets;
        const auto t0 = std::chrono::steady_clock::now();
        world->rt.spawn(send_burst(p->a.conn));
        // A lost datagram leaves the burst short: it ends at the wait.
        world->rt.run_until([&] { return p->b.packets >= before + kBurst; }, 500ms);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        carried += p->b.packets - before;
    }
    // Only packets that arrived count as throughput. With 100 bursts, 1600 packets are sent; if
    // 1597 arrive, `lost` shows 3.
    state.SetBytesProcessed(static_cast<std::int64_t>(carried * kPacket));
    state.counters["lost"] = static_cast<double>(state.iterations() * kBurst - carried);
}

// Copies the raw Pair pointers out of `world`, so it must run after the three pairs are built, and
// they must live until the benchmarks end.
void register_all() {
    const std::pair<const char*, Pair*> pairs[] = {
        {"direct", world->direct.get()}, {"relay_udp", world->udp.get()}, {"relay_tcp", world->tcp.get()}};
    for (const auto& [name, p] : pairs)
        benchmark::RegisterBenchmark((std::string("RoundTrip/") + name).c_str(), round_trip, p)
            ->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400)->Repetitions(5)->ReportAggregatesOnly(true);
    for (const auto& [name, p] : pairs)
        benchmark::RegisterBenchmark((std::string("Burst/") + name).c_str(), burst, p)
            ->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(100)->Repetitions(5)->ReportAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quoralin::bench;
    // Comes before coturn and the agents exist, because a child process inherits the network
    // namespace and a socket stays in the one it was opened in.
    std::printf("agents and coturn run on the %s\n", enter_loopback_namespace());
    benchmark::Initialize(&argc, argv);
    World w;
    world = &w;
    // The relayed peers are themselves on loopback, which coturn refuses by default.
    w.coturn = std::make_unique<ice_test::Coturn>(ice_test::CoturnOptions{.loopback_peers = true});
    if (!w.coturn->running()) {
        std::fprintf(stderr, "turnserver did not start\n");
        return 1;
    }
    w.direct = connect(w.rt, std::nullopt);
    w.udp = connect(w.rt, w.coturn->turn_url(url::ProtoType::Udp));
    w.tcp = connect(w.rt, w.coturn->turn_url(url::ProtoType::Tcp));
    register_all();

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.Ratio("round trip relayed over UDP", "RoundTrip/relay_udp", "RoundTrip/direct");
    reporter.Ratio("round trip relayed over TCP", "RoundTrip/relay_tcp", "RoundTrip/direct");
    reporter.Ratio("burst of 16 x 1200 bytes relayed over UDP", "Burst/relay_udp", "Burst/direct");
    reporter.Ratio("burst of 16 x 1200 bytes relayed over TCP", "Burst/relay_tcp", "Burst/direct");

    // Closing ends the receive loops, which hold pointers into the pairs, so it comes before the
    // resets. An agent that was never created is passed over, and each close gets at most 5 s.
    for (Pair* p : {w.direct.get(), w.udp.get(), w.tcp.get()})
        for (Side* s : {&p->a, &p->b})
            if (s->agent) w.rt.block_on(s->agent->close(), 5s);
    w.direct.reset();
    w.udp.reset();
    w.tcp.reset();
    w.rt.poll();
    benchmark::Shutdown();
    return 0;
}

// The ICE agent: STUN encode and decode of one connectivity check against the HMAC-SHA1 it
// must compute, and the time from the start of the checks to Connected for two agents over
// host candidates on loopback against one UDP round trip through the same runtime. The ratios
// at the end are what to watch. Runs in a private network namespace when it can make one.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include <quoralin/ice/agent/agent.hpp>
#include <quoralin/ice/agent/agent_conn.hpp>
#include <quoralin/ice/net/net.hpp>
#include <quoralin/ice/stun/attributes.hpp>

#include "bench_support.hpp"
#include "ice_bench_support.hpp"

namespace {

using namespace quoralin::ice;
using namespace std::chrono_literals;

// Serves both as the key of the check's MESSAGE-INTEGRITY and as the key of the bare HMAC
// baseline, so both hash under the same key.
const std::string kPassword = "remote-password-0123456789abcdef";

// Builds one complete connectivity check. Each call draws a new transaction id, so the bytes
// differ between calls while the length stays the same.
stun::Message check_message() {
    stun::Message m;
    m.set_type(stun::kBindingRequest);
    m.new_transaction_id();
    using quoralin::bench::must;
    must(stun::add_username(m, "remoteufragabcde:localufragabcde1"), "add USERNAME");
    must(stun::add_use_candidate(m), "add USE-CANDIDATE");
    must(stun::add_ice_controlling(m, 0x1122334455667788ull), "add ICE-CONTROLLING");
    must(stun::add_priority(m, 2130706431), "add PRIORITY");
    // These two must come last and in this order: MESSAGE-INTEGRITY covers the attributes before
    // it, and FINGERPRINT covers everything including the integrity. `BM_HmacSha1OfACheck` also
    // relies on them being the tail of the message.
    must(m.add_message_integrity(stun::short_term_key(kPassword)), "add MESSAGE-INTEGRITY");
    must(m.add_fingerprint(), "add FINGERPRINT");
    return m;
}

void BM_StunEncodeCheck(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(check_message());
}
BENCHMARK(BM_StunEncodeCheck);

void BM_StunDecodeVerifyCheck(benchmark::State& state) {
    // Encoded once, so the loop measures only parsing, the two verifications and the username
    // lookup.
    const auto bytes = check_message().bytes();
    for (auto _ : state) {
        auto m = stun::Message::decode(bytes);
        benchmark::DoNotOptimize(m->check_integrity(stun::short_term_key(kPassword)));
        benchmark::DoNotOptimize(m->check_fingerprint());
        benchmark::DoNotOptimize(stun::get_username(*m));
    }
}
BENCHMARK(BM_StunDecodeVerifyCheck);

// Baseline: the one HMAC-SHA1 over the bytes a check's integrity covers.
void BM_HmacSha1OfACheck(benchmark::State& state) {
    const auto bytes = check_message().bytes();
    // Drops the tail that the integrity does not cover: MESSAGE-INTEGRITY is a 4-byte header plus
    // a 20-byte digest, and FINGERPRINT a 4-byte header plus a 4-byte CRC. For this check that is
    // 116 - 24 - 8 = 84 bytes: the 20-byte header, 40 for USERNAME with padding, 4, 12 and 8 for
    // the other attributes.
    const std::size_t covered = bytes.size() - 24 - 8;
    unsigned char out[20];
    unsigned int len = 0;
    for (auto _ : state) {
        HMAC(EVP_sha1(), kPassword.data(), static_cast<int>(kPassword.size()), bytes.data(), covered, out, &len);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_HmacSha1OfACheck);

// One agent and what its callbacks and coroutine report back. `ended` turns true when gathering
// finishes, and `conn` is set once connecting succeeds. Both are written through a raw pointer, so
// a `Side` must stay in place once its handler is registered.
struct Side {
    std::shared_ptr<agent::Agent> agent;
    std::vector<std::shared_ptr<Candidate>> candidates;
    bool ended = false;
    std::shared_ptr<agent::AgentConn> conn;
};

// The credentials are taken by value because the coroutine keeps running after the spawning
// expression has ended. The `Side` is only pointed to and must outlive it. On failure `conn` stays
// null, which the caller notices as a timeout.
rt::Task<void> start(Side* s, bool controlling, std::string ufrag, std::string pwd) {
    // A placeholder, since the result has to hold something before the branch; both branches
    // overwrite it.
    agent::Result<std::shared_ptr<agent::AgentConn>> r = agent::fail(agent::ErrorKind::ErrUnknownType);
    if (controlling)
        r = co_await s->agent->dial(std::nullopt, ufrag, pwd);
    else
        r = co_await s->agent->accept(std::nullopt, ufrag, pwd);
    if (r) s->conn = *r;
}

// Limits the agent to IPv4 UDP host candidates on the `lo` interface. Loopback has to be included
// explicitly, and with multicast DNS disabled no name resolution enters the measurement.
Side make_side(rt::Runtime& rt) {
    agent::AgentConfig cfg;
    cfg.multicast_dns_mode = agent::MulticastDnsMode::Disabled;
    cfg.network_types = {NetworkType::Udp4};
    cfg.candidate_types = {CandidateType::Host};
    cfg.include_loopback = true;
    *cfg.interface_filter = [](const std::string& n) { return n == "lo"; };
    Side s;
    s.agent = **rt.block_on(agent::Agent::create(rt, cfg));
    return s;
}

void BM_HostConnect(benchmark::State& state) {
    rt::Runtime rt;
    for (auto _ : state) {
        // New agents for every iteration, because an agent that has already connected could not
        // show the time of a first connect.
        Side a = make_side(rt), b = make_side(rt);
        for (Side* s : {&a, &b}) {
            // Registered before gathering starts so that no candidate is missed. A null candidate
            // marks the end of gathering.
            s->agent->on_candidate([s](std::shared_ptr<Candidate> c) {
                if (c)
                    s->candidates.push_back(c);
                else
                    s->ended = true;
            });
            quoralin::bench::must(s->agent->gather_candidates(), "gather candidates");
        }
        // Waits for both complete candidate lists, so gathering is over before the clock starts.
        rt.run_until([&] { return a.ended && b.ended; }, 5s);
        // Each candidate goes through its text form and back, as it would in signalling, which
        // also gives the receiving agent an object of its own instead of one shared with the
        // sender.
        for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}})
            for (const auto& c : from->candidates)
                quoralin::bench::must(to->agent->add_remote_candidate(std::make_shared<Candidate>(
                                          *candidate::unmarshal_candidate(candidate::marshal_candidate(*c)))),
                                      "add a remote candidate");
        const auto [au, ap] = a.agent->get_local_user_credentials();
        const auto [bu, bp] = b.agent->get_local_user_credentials();

        const auto t0 = std::chrono::steady_clock::now();
        // Each side gets the other's credentials: `a` dials as the controlling agent with `bu` and
        // `bp`, and `b` accepts with `au` and `ap`.
        rt.spawn(start(&a, true, bu, bp));
        rt.spawn(start(&b, false, au, ap));
        const bool ok = rt.run_until([&] { return a.conn && b.conn; }, 5s);
        const auto t1 = std::chrono::steady_clock::now();
        if (!ok) state.SkipWithError("the agents did not connect");
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        // The agents are closed after the time has been taken, while `a` and `b` still exist for
        // their callbacks.
        rt.block_on(a.agent->close());
        rt.block_on(b.agent->close());
    }
}
BENCHMARK(BM_HostConnect)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(40)->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Both ends run in one coroutine: `x` sends 100 bytes, `y` returns what it received to the address
// it came from, and `x` waits for the reply. The sockets are shared pointers by value, so they
// live as long as the coroutine.
rt::Task<void> round_trip(std::shared_ptr<net::PacketConn> x, std::shared_ptr<net::PacketConn> y, net::SocketAddr to) {
    const std::vector<std::uint8_t> ping(100, 1);
    std::vector<std::uint8_t> buf(1500);
    (void)co_await x->send_to(ping, to);
    auto r = co_await y->recv_from(buf);
    (void)co_await y->send_to(std::span<const std::uint8_t>(buf.data(), r ? r->n : 0), r ? r->from : to);
    (void)co_await x->recv_from(buf);
}

// Baseline: one UDP round trip on loopback through the same runtime.
void BM_LoopbackRoundTrip(benchmark::State& state) {
    rt::Runtime rt;
    auto n = net::make_os_net(rt);
    auto x = *n->bind_udp(*net::SocketAddr::parse("127.0.0.1:0"));
    auto y = *n->bind_udp(*net::SocketAddr::parse("127.0.0.1:0"));
    // Both sockets were bound to port 0, which lets the system choose, so the real port has to be
    // read back before anything can be sent to `y`.
    const auto to = *y->local_addr();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        rt.block_on(round_trip(x, y, to), 5s);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    rt.block_on(x->close());
    rt.block_on(y->close());
}
BENCHMARK(BM_LoopbackRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400)->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    using namespace quoralin::bench;
    // Must come before any runtime, socket or thread exists: a socket stays in the namespace it
    // was created in, and a process with several threads may not enter a new user namespace.
    const char* where = enter_loopback_namespace();
    std::printf("agents run on the %s\n", where);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Encoding and decoding are both set against the same single HMAC, so the two ratios can be
    // compared with each other.
    reporter.Ratio("STUN check encode", "BM_StunEncodeCheck", "BM_HmacSha1OfACheck");
    reporter.Ratio("STUN check decode and verify", "BM_StunDecodeVerifyCheck", "BM_HmacSha1OfACheck");
    reporter.Ratio("start of checks to Connected, two agents over loopback", "BM_HostConnect", "BM_LoopbackRoundTrip");
    benchmark::Shutdown();
    return 0;
}

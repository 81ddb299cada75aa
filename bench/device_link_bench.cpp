// From the moment the new device has the code until both devices show the eight words, over
// real HTTPS to the local server; the issuer's link is registered before the clock starts.
// Baselines from the same run: the same handshake with the frames handed over in memory, and
// one relay poll round trip (the unit every step of the relayed handshake waits on).
#include <benchmark/benchmark.h>

#include <future>

#include "bench_support.hpp"
#include "quoralin/crypto/identity.hpp"
#include "quoralin/crypto/snapshot.hpp"
#include "quoralin/multi_device/bootstrap.hpp"
#include "quoralin/multi_device/link_flows.hpp"
#include "quoralin/records/uuid.hpp"
#include "quoralin/store/account.hpp"
#include "quoralin/device_trust/origin.hpp"
#include "support.hpp"
#include "server_harness.hpp"

namespace {

namespace md = quoralin::multi_device;
namespace cs = quoralin::client_core::store;
namespace crypto = quoralin::crypto;
using Clock = std::chrono::steady_clock;

// The issuing device with its local server, store and transport, seeded once and shared by both
// relayed benchmarks. Members are destroyed in reverse order, so the transport goes before the
// store and the server harness it was set up against.
struct Issuer {
    quoralin::server::test::Harness harness;
    md::test::TempStore db;
    crypto::PickleKey key = crypto::PickleKey::random();
    quoralin::server::test::Device device;
    md::Uuid me{};
    std::string origin;
    md::TransportLimits limits;
    std::shared_ptr<md::HttpTransport> transport;

    Issuer() {
        device = harness.activate("Анна");
        me = *quoralin::records::Uuid::parse_hyphenated(device.device_id);
        const auto account = *quoralin::records::Uuid::parse_hyphenated(device.user_id);
        // The identity is encoded under `key`, so that same key must go along with this store
        // wherever it is opened later: the trust bootstrap and every link started by `begin`
        // receive the pair together.
        auto state = crypto::create_device_identity(crypto::Uuid(me)).value();
        auto snapshot = crypto::encode_crypto_snapshot(state, key).value();
        if (!cs::save_crypto_snapshot(db.store(), cs::SnapshotExpectation::none(),
                                      {reinterpret_cast<const std::uint8_t*>(snapshot.data()), snapshot.size()}) ||
            !cs::save_local_account(db.store(), cs::LocalAccount{cs::Uuid(account), cs::Uuid(me), "Анна"}))
            throw std::runtime_error("seeding the issuer's store failed");
        // Has to be set before the transport is made from `limits`. The benchmarks pass the same
        // `limits` to the target's transport factory, so both devices accept the test server's
        // certificate authority.
        limits.ca_file = harness.ca().string();
        transport = md::make_https_transport(limits).value();
        origin = "https://localhost:" + std::to_string(harness.port());
        // Runs last because it takes the seeded store, the key, the origin with the harness's port
        // and the finished transport. A failure throws out of the constructor, so no benchmark
        // runs against a half-prepared issuer.
        if (!md::run_trust_bootstrap({db.store(), origin, device.access_token, me, key, transport, nullptr}))
            throw std::runtime_error("trust bootstrap failed");
    }

    // Starts a link on its own thread; the code is ready when the future of `code` is.
    std::future<quoralin::Result<md::IssuerLinkResult>> begin(std::promise<std::string>& code) {
        // `code` is captured by reference and filled from the link's thread, so the caller's
        // promise must outlive the link. A promise takes one value, which makes each one good for
        // a single link.
        md::IssuerLinkInput in{db.store(), origin, device.access_token, me, key, "Анна", "linux", transport};
        in.on_pending = [&code](const md::PendingDeviceLink& p) {
            code.set_value(p.code);
            return true;
        };
        // The input is copied into the task, since `in` is gone once this function returns. The
        // future comes from `std::async`, so its destructor blocks until the link has ended; a
        // caller has to see the link through or wait for it.
        return std::async(std::launch::async, [in] { return md::run_issuer_begin_link(in); });
    }
};

// Built on first use, so a filter that leaves out the relayed benchmarks never starts the server.
// If the constructor throws, the static stays unset and the next call tries again.
Issuer& issuer() {
    static Issuer instance;
    return instance;
}

// Each iteration links a brand-new target to the one shared issuer. The target runs on the
// benchmark thread while the issuer runs on its own, and the iteration ends when both have
// returned.
void BM_ConnectUntilBothShowTheWords(benchmark::State& state) {
    auto& is = issuer();
    for (auto _ : state) {
        // Keeps the fresh store, the issuer's registration of the link and the parsing of the code
        // out of the measured time.
        state.PauseTiming();
        md::test::TempStore target_db;
        std::promise<std::string> code;
        auto running = is.begin(code);
        // Blocks until `on_pending` delivers the code, which is the point where the target can
        // begin.
        const auto parsed = md::parse_manual_link_code(code.get_future().get()).value();
        md::TargetConnectInput in{target_db.store(), parsed, "Ноутбук", crypto::PickleKey::random(),
                                  md::https_transport_factory(is.limits)};
        state.ResumeTiming();
        auto target = md::run_target_connect(in);
        // Waiting for the issuer inside the timed part makes the slower of the two sides decide
        // the result.
        auto issued = running.get();
        // Two successful results are not enough: both sides must also have derived the same `sas`.
        // The checks short-circuit, so neither result is dereferenced unless both succeeded.
        if (!target || !issued || target->session.sas != issued->session.sas) state.SkipWithError("link failed");
    }
}

// Repeats one byte over all 16, so different arguments give different ids: 4 for the issuer's
// device and 5 for the target's below.
quoralin::records::Uuid filled_id(std::uint8_t value) {
    std::array<std::uint8_t, 16> bytes{};
    bytes.fill(value);
    return quoralin::records::Uuid(bytes);
}

// Runs the three handshake messages by direct calls on one thread. No server is contacted; the
// origin here is only text that goes into the link code and its hash.
void BM_SameHandshakeInMemory(benchmark::State& state) {
    md::ManualLinkCode code;
    code.origin = "https://localhost:8443";
    code.account_id = filled_id(1);
    code.link_id = filled_id(2);
    code.capability.fill(3);
    md::TrustCheckpoint pin{code.account_id, 1, {}, 0};
    md::DeliveryKeyBundle issuer{{}, {}, {}, {}}, target{{}, {}, {}, {}};
    issuer.device_id = filled_id(4);
    target.device_id = filled_id(5);
    // Both hashes stay the same for every handshake, so they are computed once here and are not
    // part of the measured time.
    const auto cap = md::link_capability_hash(code);
    const auto origin = *quoralin::device_trust::origin_hash(code.origin);
    for (auto _ : state) {
        // Read anew on each pass, so the limit handed to the issuer lies 60000 ms, one minute,
        // ahead of the current clock however long the benchmark runs.
        const auto now = static_cast<std::int64_t>(md::system_now_ms());
        auto t = md::target_noise_start(code, target, cap, origin).value();
        auto i = md::issuer_noise_start(code, issuer, pin, now + 60000).value();
        auto m2 = md::issuer_read_message1(i, t.message1).value();
        // The handshake states are moved into the step that finishes them, so `t` and `i` cannot
        // be used afterwards and every iteration has to start both sides again.
        auto done = md::target_read_message2(std::move(t), m2, target.device_id, now).value();
        auto session = md::issuer_read_message3(std::move(i), done.message3).value();
        benchmark::DoNotOptimize(session.sas);
    }
}

void BM_OneRelayPoll(benchmark::State& state) {
    auto& is = issuer();
    std::promise<std::string> code;
    // A real link has to be open for the poll to ask about. Registering it and waiting for its
    // code happen before the loop and are not timed.
    auto running = is.begin(code);
    const auto parsed = md::parse_manual_link_code(code.get_future().get()).value();
    auto transports = md::https_transport_factory(is.limits);
    for (auto _ : state) {
        auto polled = md::poll_target_relay(parsed, 0, static_cast<std::int64_t>(md::system_now_ms()), transports);
        if (!polled) state.SkipWithError("poll failed");
    }
    // Let the waiting issuer finish instead of polling until its link expires.
    md::test::TempStore target_db;
    // The loop only polled, so the link is still unanswered here. A full target connect completes
    // it and lets `running.get()` return.
    md::TargetConnectInput in{target_db.store(), parsed, "Ноутбук", crypto::PickleKey::random(), transports};
    auto connected = md::run_target_connect(in);
    auto issued = running.get();
    // The target's error comes first; the issuer's is reported only when the target connected.
    if (!connected) state.SkipWithError(("target connect: " + connected.error().full()).c_str());
    else if (!issued) state.SkipWithError(("issuer link: " + issued.error().full()).c_str());
}

// Wall time is needed because much of the work is waiting on the network and on the issuer's
// thread, which this thread's CPU time would miss. Three repetitions of 5 iterations make 15
// links, and the repetitions produce the median that `RatioReporter` looks for.
BENCHMARK(BM_ConnectUntilBothShowTheWords)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)
    ->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_SameHandshakeInMemory)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
// The link setup and the closing connect run once per repetition, not once per poll, so 20 polls
// share one link.
BENCHMARK(BM_OneRelayPoll)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true)
    ->UseRealTime();

// Prints the medians and the connect time as multiples of the two baselines.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Only the median aggregate is kept. The key is the bare function name, without the iteration
    // and repetition suffixes of the console output, which is why `Finalize` can look it up by
    // plain name.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs)
            if (r.aggregate_name == "median")
                medians_[r.run_name.function_name] = r.GetAdjustedRealTime() * quoralin::bench::unit_ms(r.time_unit);
    }
    // Called by the library after the last benchmark. A benchmark that did not run reads as 0 from
    // the map, and the checks below then drop its ratio line instead of dividing by zero. A
    // connect of 300 ms against a poll of 20 ms prints as 15.0 x.
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double connect = medians_["BM_ConnectUntilBothShowTheWords"];
        const double memory = medians_["BM_SameHandshakeInMemory"];
        const double poll = medians_["BM_OneRelayPoll"];
        std::printf("connect until both show the words: %.1f ms (median)\n", connect);
        if (memory > 0) std::printf("  = %.1f x the same handshake in memory (%.2f ms)\n", connect / memory, memory);
        if (poll > 0) std::printf("  = %.1f x one relay poll round trip (%.2f ms)\n", connect / poll, poll);
    }

private:
    // Median real time in milliseconds by function name, whatever unit the benchmark reports in.
    std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

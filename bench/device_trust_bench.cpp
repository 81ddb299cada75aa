// Trust-chain verification and the labelled hash against their raw primitives, measured in the
// same run; the ratios at the end are what to watch.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <sodium.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>

#include "quoralin/primitives/sha256.hpp"
#include "quoralin/records/json.hpp"
#include "quoralin/device_trust/chain.hpp"
#include "quoralin/device_trust/labeled_hash.hpp"
#include "quoralin/device_trust/roster_snapshot.hpp"
#include "trust_fixtures.hpp"

namespace {

using namespace quoralin;
using device_trust::testing::ChainBuilder;
using device_trust::testing::TestDevice;

// One chain shared by the benchmarks: the genesis, two devices each admitted and then revoked, and
// a third admitted, which makes 1 + 2 + 2 + 1 = 6 transitions. Each revocation must follow its own
// admission. It is built once, so the references taken from it stay valid for the whole run.
const ChainBuilder& six_transitions() {
    static const ChainBuilder cb = [] {
        const TestDevice a = TestDevice::make(1), b = TestDevice::make(2), c = TestDevice::make(3),
                         d = TestDevice::make(4);
        ChainBuilder out;
        out.genesis(a).admit(a, b).revoke(a, b).admit(a, c).revoke(a, c).admit(a, d);
        return out;
    }();
    return cb;
}

// Verifies the whole chain from its genesis on each pass, with no earlier state supplied.
void BM_VerifyChain(benchmark::State& state) {
    const auto& chain = six_transitions().chain;
    for (auto _ : state) benchmark::DoNotOptimize(device_trust::verify_trust_chain(chain, std::nullopt));
}
BENCHMARK(BM_VerifyChain);

// Baseline: only the six signature checks over the encoded records.
void BM_RawEd25519Six(benchmark::State& state) {
    const auto& chain = six_transitions().chain;
    std::vector<device_trust::Bytes> encoded;
    // Encoded ahead of the loop, so the baseline holds nothing but signature checks, while
    // `BM_VerifyChain` starts from the records themselves.
    for (const auto& t : chain) encoded.push_back(device_trust::encode_transition(t.record));
    for (auto _ : state) {
        // libsodium returns 0 for a valid signature and -1 otherwise, so the sum stays 0 when all
        // six pass. It is handed to `DoNotOptimize` to keep the calls from being dropped.
        int ok = 0;
        for (std::size_t i = 0; i < chain.size(); ++i)
            ok += crypto_sign_verify_detached(chain[i].signature.data(), encoded[i].data(), encoded[i].size(),
                                              chain[i].record.actor_signing_key.data());
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_RawEd25519Six);

void BM_TransitionHash(benchmark::State& state) {
    // Index 0 is the genesis, so this is the first admission. `BM_Sha256Joined` takes the same
    // transition to keep the two comparable.
    const auto& t = six_transitions().chain[1];
    for (auto _ : state) benchmark::DoNotOptimize(device_trust::transition_hash(t));
}
BENCHMARK(BM_TransitionHash);

// Baseline: SHA-256 of the already joined bytes.
void BM_Sha256Joined(benchmark::State& state) {
    const auto& t = six_transitions().chain[1];
    device_trust::Bytes joined = device_trust::encode_transition(t.record);
    // The signature follows the encoded record. Joining happens before the loop, so the baseline
    // times the hash alone, without encoding or copying.
    joined.insert(joined.end(), t.signature.begin(), t.signature.end());
    for (auto _ : state) benchmark::DoNotOptimize(primitives::sha256(joined));
}
BENCHMARK(BM_Sha256Joined);

// Reads the snapshot text and writes it out again on each pass, always from the same starting
// text. Verifying the chain and the first encoding are setup.
void BM_SnapshotRoundTrip(benchmark::State& state) {
    auto roster = device_trust::verify_trust_chain(six_transitions().chain, std::nullopt);
    const std::string text = device_trust::encode_roster_snapshot(*roster)->text;
    for (auto _ : state) {
        auto parsed = device_trust::parse_roster_snapshot(text);
        benchmark::DoNotOptimize(device_trust::encode_roster_snapshot(*parsed));
    }
}
BENCHMARK(BM_SnapshotRoundTrip);

// Reading alone, on a roster of many devices so the reading dominates.
const std::string& large_snapshot() {
    static const std::string text = [] {
        device_trust::VerifiedRoster roster;
        // Assembled by hand instead of from a signed chain, because only the size and shape of the
        // text matter for reading.
        roster.checkpoint = {device_trust::Uuid{}, 40, device_trust::Hash32{}, 3};
        for (std::uint8_t i = 0; i < 40; ++i) {
            std::array<std::uint8_t, 16> id{};
            // The devices are keyed by id, so each needs its own; a repeated id would make
            // `emplace` skip the device and shrink the roster.
            id[0] = i;
            device_trust::VerifiedDevice d{
                device_trust::Uuid(id), {}, {}, 1, device_trust::AccountDeviceState::revoked};
            // With `i` below 40 the fill byte runs from 200 to 239, so it fits in a byte and gives
            // every device a different signing key.
            d.signing_key.fill(static_cast<std::uint8_t>(200 + i % 50));
            d.olm_key.fill(i);
            roster.devices.emplace(d.device_id, d);
            // Each device is marked revoked, so its fingerprint is entered in the revoked set as
            // well, keeping the two parts of the roster in agreement.
            roster.revoked_fingerprints.insert(device_trust::fingerprint_of(d));
        }
        return device_trust::encode_roster_snapshot(roster)->text;
    }();
    return text;
}

// Uses the same text as `BM_SnapshotGenericValue`, so their ratio shows what the typed roster
// costs beyond plain JSON reading.
void BM_SnapshotRead(benchmark::State& state) {
    const std::string& text = large_snapshot();
    for (auto _ : state) benchmark::DoNotOptimize(device_trust::parse_roster_snapshot(text));
}
BENCHMARK(BM_SnapshotRead);

// Baseline: the same text read as a generic JSON value.
void BM_SnapshotGenericValue(benchmark::State& state) {
    const std::string& text = large_snapshot();
    for (auto _ : state) benchmark::DoNotOptimize(records::parse_value(text));
}
BENCHMARK(BM_SnapshotGenericValue);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ns_.add(runs);
        ConsoleReporter::ReportRuns(runs);
    }
    // Call this after the runs, when the times have been collected. It prints nothing unless the
    // subject has a time and the baseline's is above zero. A subject of 600 ns over a baseline of
    // 300 ns prints as 2.00x.
    void Ratio(const char* label, const std::string& subject, const std::string& baseline) {
        if (ns_.has(subject) && ns_.at(baseline) > 0)
            std::printf("%s: %.2fx baseline (%s / %s)\n", label, ns_.at(subject) / ns_.at(baseline), subject.c_str(),
                        baseline.c_str());
    }

private:
    quoralin::bench::StandingTimes ns_;
};

}  // namespace

int main(int argc, char** argv) {
    // libsodium must be initialised before its functions are used, and `BM_RawEd25519Six` calls it
    // directly. The chain is built lazily inside the benchmarks, so this also precedes its
    // signing.
    quoralin::primitives::ensure_sodium();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names are looked up as text, so renaming a benchmark function means changing it here
    // too, or its line disappears.
    reporter.Ratio("chain verification of 6 transitions", "BM_VerifyChain", "BM_RawEd25519Six");
    reporter.Ratio("transition hash", "BM_TransitionHash", "BM_Sha256Joined");
    reporter.Ratio("roster snapshot reading", "BM_SnapshotRead", "BM_SnapshotGenericValue");
    benchmark::Shutdown();
    return 0;
}

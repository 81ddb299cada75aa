// Snapshot encode/decode by session count, and the cost of one stored encryption of a queued
// item against libolm's bare encrypt of the same plaintext (measured in the same run).
#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <filesystem>
#include <iostream>
#include <map>

#include "quoralin/crypto/envelope.hpp"
#include "quoralin/crypto/outgoing.hpp"
#include "quoralin/crypto/publication.hpp"
#include "quoralin/crypto/roster.hpp"
#include "quoralin/crypto/snapshot.hpp"
#include "quoralin/store/queues.hpp"

namespace {

using namespace quoralin;
using namespace quoralin::crypto;

quoralin::bench::StandingTimes g_times;  // name → time per iteration, in the run's unit

// Opens n outbound sessions from one account to the same peer, each filed under a fresh random id.
// A fallback key, unlike a one-time key, may be used repeatedly, so one peer bundle serves them
// all.
DeviceCryptoState state_with_sessions(int n) {
    auto state = *create_device_identity(Uuid::random_v4());
    auto peer = *create_device_identity(Uuid::random_v4());
    for (int i = 0; i < n; ++i) {
        auto s = olm::Session::outbound(state.account, peer.public_bundle.curve25519, peer.public_bundle.fallback_key);
        state.sessions[Uuid::random_v4()].push_back(std::move(*s));
    }
    return state;
}

void BM_SnapshotEncode(benchmark::State& st) {
    // The state and key are made before the loop, so only the encoding is timed. range(0) is the
    // session count given by Arg below.
    auto state = state_with_sessions(static_cast<int>(st.range(0)));
    auto key = PickleKey::random();
    for (auto _ : st) benchmark::DoNotOptimize(encode_crypto_snapshot(state, key));
}

void BM_SnapshotDecode(benchmark::State& st) {
    auto state = state_with_sessions(static_cast<int>(st.range(0)));
    auto key = PickleKey::random();
    // The snapshot is encoded once, outside the timing, with the same key that decodes it.
    auto text = *encode_crypto_snapshot(state, key);
    for (auto _ : st) benchmark::DoNotOptimize(decode_crypto_snapshot(text, key));
}

// Both encryption benchmarks use these 200 bytes, so their ratio compares work on the same input.
const std::string kPlaintext(200, 'x');

// Baseline: libolm's encrypt of the same plaintext on an established session.
void BM_RawOlmEncrypt(benchmark::State& st) {
    auto a = *create_device_identity(Uuid::random_v4());
    auto b = *create_device_identity(Uuid::random_v4());
    auto s = *olm::Session::outbound(a.account, b.public_bundle.curve25519, b.public_bundle.fallback_key);
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(kPlaintext.data()), kPlaintext.size());
    for (auto _ : st) benchmark::DoNotOptimize(s.encrypt(bytes));
}

// Answers in memory, so no network time is measured: a PUT gets an empty 204 and any other request
// gets body. The body is still empty while the identity is published and is filled in before the
// first encryption.
class LocalRoster : public client_core::ServiceEndpoint {
public:
    std::string body;
    Result<client_core::HttpResponse> send(const client_core::HttpRequest& r) override {
        if (r.method == "PUT") return client_core::HttpResponse{204, "", std::nullopt};
        return client_core::HttpResponse{200, body, std::nullopt};
    }
};

// One queued item: roster checks, load, encrypt, encode and the promoting transaction.
void BM_EncryptAndStoreQueuedItem(benchmark::State& st) {
    // The random name gives each run a new store of its own.
    auto dir = std::filesystem::temp_directory_path() / ("quoralin-crypto-bench-" + Uuid::random_v4().to_string());
    LocalRoster endpoint;
    auto device = Uuid::random_v4();
    // The client keeps a pointer to the endpoint, which is declared earlier and so outlives it.
    // The callback reports an empty list of own devices.
    client_core::CryptoClient client{*client_core::store::open_local_store(dir / "s.sqlite3"), device,
                                     PickleKey::random(), &endpoint, {Uuid::random_v4(), [] {
                                         return Result<std::vector<client_core::VerifiedOwnDevice>>{};
                                     }, {}}};
    quoralin::bench::must(client_core::ensure_identity_published(client), "publish the identity");
    auto peer = *create_device_identity(Uuid::random_v4());
    auto conversation = Uuid::random_v4();
    auto head = records::base64url_encode(Bytes(32, 1));
    // The roster has one account with one device, the peer, whose real key bundle is included. Its
    // conversation id must be the one the queued texts use.
    endpoint.body = "{\"conversation_id\":\"" + conversation.to_string() + "\",\"accounts\":[{\"account_id\":\"" +
                    Uuid::random_v4().to_string() + "\",\"boundary\":{\"sequence\":1,\"head_hash\":\"" + head +
                    "\",\"revocation_epoch\":0},\"devices\":[{\"device_id\":\"" + peer.device_id.to_string() +
                    "\",\"key_bundle\":\"" +
                    records::base64url_encode(client_core::encode_delivery_bundle(*local_identity_keys(peer))) + "\"}]}]}";
    std::int64_t now = 1'700'000'000'000;
    for (auto _ : st) {
        // Queueing the text is set-up, so the clock is stopped for it and covers only the
        // encryption call.
        st.PauseTiming();
        quoralin::bench::must(
            client_core::store::enqueue_pending_plaintext(
                client.store, Uuid::random_v4(), conversation, "text",
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kPlaintext.data()),
                                              kPlaintext.size()),
                now),
            "queue a plaintext");
        st.ResumeTiming();
        auto n = client_core::encrypt_pending_plaintexts(client, now, 1);
        // An error, or a count other than 1, marks the run as failed. StandingTimes skips failed
        // runs, so no ratio is printed from them.
        if (!n || *n != 1) st.SkipWithError("item not promoted");
        ++now;
    }
    std::filesystem::remove_all(dir);
}

// The argument becomes part of the run name, as in BM_SnapshotEncode/10, and main() looks the
// times up under those names.
BENCHMARK(BM_SnapshotEncode)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotDecode)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawOlmEncrypt)->Unit(benchmark::kMicrosecond);
// Every iteration queues one more item in the same store, so the fixed count gives each run the
// same amount of work. It also adds /iterations:200 to the run name, which the lookup in main()
// has to repeat.
BENCHMARK(BM_EncryptAndStoreQueuedItem)->Unit(benchmark::kMicrosecond)->Iterations(200);

// Collects per-iteration times so the ratios can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        g_times.add(runs);
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Skips a pair when either time is missing, since at() gives 0 for an unknown name. Times are
    // stored in each benchmark's own unit, so a ratio is meaningful only between benchmarks
    // registered with the same one.
    auto ratio = [](const std::string& a, const std::string& b) {
        if (!g_times.has(a) || g_times.at(b) == 0) return;
        std::cout << a << " / " << b << " = " << g_times.at(a) / g_times.at(b) << "\n";
    };
    for (const char* op : {"BM_SnapshotEncode", "BM_SnapshotDecode"}) {
        // Shows how the cost grows with the session count: if it were strictly proportional, the
        // two ratios would be 10 and 100.
        ratio(std::string(op) + "/100", std::string(op) + "/10");
        ratio(std::string(op) + "/1000", std::string(op) + "/10");
    }
    ratio("BM_EncryptAndStoreQueuedItem/iterations:200", "BM_RawOlmEncrypt");
    benchmark::Shutdown();
}

// Receiving 1,000 events in one sync pass (fetch four pages, decrypt, store, acknowledge) against
// the sum of decrypting the same Olm messages and inserting the same rows into SQLite directly;
// and how soon after an event is posted the peer's next pass starts. Real server over loopback.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <sqlite3.h>

#include <quoralin/crypto/envelope.hpp>
#include <quoralin/crypto/snapshot.hpp>
#include <quoralin/records/request.hpp>
#include <quoralin/store/account.hpp>
#include <quoralin/store/queues.hpp>

#include "median.hpp"
#include "sync_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace cs = quoralin::client_core::store;
namespace records = quoralin::records;
namespace crypto = quoralin::crypto;
using Clock = std::chrono::steady_clock;
using quoralin::testing::DevicePair;

constexpr int kEvents = 1000;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void copy_files(const fs::path& from, const fs::path& to, const std::string& prefix) {
    for (const auto& e : fs::directory_iterator(from))
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            fs::copy_file(e.path(), to / e.path().filename(), fs::copy_options::overwrite_existing);
}

// A thousand messages from A wait in B's mailbox; both folders are saved so every round starts
// from the same state. The events themselves are read once for the baseline.
struct Fixture {
    DevicePair pair;
    quoralin::testing::TempDir saved;
    std::vector<records::SyncV2Event> events;
    cs::Bytes snapshot;  // B's crypto state before the thousand

    Fixture() {
        pair.b.stop();
        for (int i = 0; i < kEvents; ++i) pair.a.queue_text(pair.chat, "сообщение для замера номер " + std::to_string(i));
        pair.a.control().wake();
        pair.a.wait_until([&] { return cs::pending_send_count(pair.a.store()).value() == 0; }, 600s);
        pair.a.stop();
        pair.server.stop();
        fs::create_directories(saved.path / "server");
        fs::create_directories(saved.path / "b");
        copy_files(pair.server.dir(), saved.path / "server", "");
        copy_files(pair.b.dir(), saved.path / "b", "client.sqlite3");
        pair.server.start();
        snapshot = *cs::load_crypto_snapshot(pair.b.store()).value();
        read_events();
    }

    void read_events() {
        auto http = quoralin::client_core::net::HttpClient::build(pair.server.target().base).value();
        std::optional<std::string> cursor;
        for (;;) {
            auto request = records::sync_page_request(pair.server.origin(), pair.b.token(), cursor).value();
            auto page = records::parse<records::SyncV2Response>(http.send(quoralin::client_core::to_net_request(request))->body).value();
            events.insert(events.end(), page.events.begin(), page.events.end());
            if (!page.has_more) break;
            cursor = page.next_cursor;
        }
    }

    void restore() {
        pair.b.stop();
        pair.server.stop();
        copy_files(saved.path / "server", pair.server.dir(), "");
        copy_files(saved.path / "b", pair.b.dir(), "client.sqlite3");
        pair.server.start();
    }

    // One pass of B over the whole mailbox, from its start to its status.
    double ingest() {
        restore();
        auto slow = quoralin::testing::quick_timings();
        slow.online_idle = 60s;
        slow.more_pages = 60s;
        const auto before = pair.b.seen().statuses.size();
        pair.b.start(slow);
        pair.b.wait_until([&] { return pair.b.seen().statuses.size() > before; }, 600s);
        const auto seen = pair.b.seen();
        const auto& last = seen.passes.back();
        if (last.received != kEvents || last.decrypted != kEvents)
            std::fprintf(stderr, "unexpected pass: %s, received %zu, decrypted %zu\n", seen.statuses.back().c_str(),
                         last.received, last.decrypted);
        return std::chrono::duration<double, std::milli>(seen.status_times.back() - seen.pass_starts.back()).count();
    }

    // Sent payloads of A, posted again under new ids: each lands in B's mailbox and its feed.
    std::vector<records::V2OutboxPayload> payloads(std::size_t n) const {
        std::vector<records::V2OutboxPayload> out;
        sqlite3* db = nullptr;
        sqlite3_open(pair.a.store().path().c_str(), &db);
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db, "SELECT ciphertext FROM outbox LIMIT ?", -1, &q, nullptr);
        sqlite3_bind_int(q, 1, static_cast<int>(n));
        while (sqlite3_step(q) == SQLITE_ROW) {
            const std::string text(static_cast<const char*>(sqlite3_column_blob(q, 0)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(q, 0)));
            out.push_back(records::parse<records::V2OutboxPayload>(text).value());
        }
        sqlite3_finalize(q);
        sqlite3_close(db);
        return out;
    }

    // Olm decryption of the same messages on the same starting state, and plain inserts of the
    // events and their plaintexts in one transaction each.
    double baseline(const fs::path& db_path) {
        const auto t = Clock::now();
        const std::string_view json(reinterpret_cast<const char*>(snapshot.data()), snapshot.size());
        auto state = crypto::decode_crypto_snapshot(json, crypto::PickleKey(pair.b.key())).value();
        std::vector<std::pair<records::SyncV2Event, crypto::SecretBuffer>> plain;
        for (const auto& e : events) {
            auto bytes = records::base64url_decode(e.ciphertext).value();
            auto envelope = crypto::read_olm_envelope({reinterpret_cast<const char*>(bytes.data()), bytes.size()}).value();
            auto text = crypto::decrypt_olm_message(state, e.sender_device_id, envelope.sender_curve25519,
                                                    envelope.olm_message);
            if (text) plain.emplace_back(e, std::move(*text));
        }
        fs::remove(db_path);
        sqlite3* db = nullptr;
        sqlite3_open(db_path.c_str(), &db);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE ev(id TEXT PRIMARY KEY, conv TEXT, seq INTEGER, c BLOB);"
                         "CREATE TABLE msg(id TEXT PRIMARY KEY, body BLOB);", nullptr, nullptr, nullptr);
        sqlite3_stmt* ev = nullptr;
        sqlite3_stmt* msg = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO ev VALUES(?,?,?,?)", -1, &ev, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO msg VALUES(?,?)", -1, &msg, nullptr);
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (const auto& e : events) {
            const auto id = e.client_event_id.to_string(), conv = e.conversation_id.to_string();
            sqlite3_bind_text(ev, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ev, 2, conv.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(ev, 3, static_cast<sqlite3_int64>(e.server_sequence));
            sqlite3_bind_blob(ev, 4, e.ciphertext.data(), static_cast<int>(e.ciphertext.size()), SQLITE_TRANSIENT);
            sqlite3_step(ev);
            sqlite3_reset(ev);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (const auto& [e, text] : plain) {
            const auto id = e.client_event_id.to_string();
            sqlite3_bind_text(msg, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(msg, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
            sqlite3_step(msg);
            sqlite3_reset(msg);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_finalize(ev);
        sqlite3_finalize(msg);
        sqlite3_close(db);
        if (plain.size() != events.size()) std::fprintf(stderr, "baseline decrypted %zu\n", plain.size());
        return ms_since(t);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

using quoralin::bench::median;

// Every round of every repetition, for the summary printed once the runs are over: with
// --benchmark_repetitions the figures are those of all the rounds, not of the last repetition.
struct Rounds {
    std::vector<double> ingests, bases, ratios;
} g_ingest;
struct Wakes {
    std::vector<double> samples, answers;  // post to pass start; post to the server's answer
    double worst_answer = 0;               // the server's answer to the post of the worst sample
    double worst = -1;
    std::vector<double> passes;  // the pass each post started, from its start to its report
    std::vector<double> pass_cpu;  // the loop thread's CPU time in it
} g_wake;

// Ingest and baseline alternate, each round giving its own ratio; the median of the rounds is the figure.
void BM_SyncIngest1000(benchmark::State& state) {
    auto& f = fixture();
    std::vector<double> ratios;
    for (auto _ : state) {
        const double ingest = f.ingest();
        const double base = f.baseline(f.saved.path / "baseline.sqlite3");
        g_ingest.ingests.push_back(ingest);
        g_ingest.bases.push_back(base);
        g_ingest.ratios.push_back(ingest / base);
        ratios.push_back(ingest / base);
        state.SetIterationTime(ingest / 1000.0);
    }
    state.counters["ratio"] = median(ratios);
}
BENCHMARK(BM_SyncIngest1000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// From sending a post (the server stores it and pushes the change frame before it answers) to the
// start of the peer's next pass: an upper bound of frame to pass start. Every wait of the peer is a
// minute, so only the frame can start it, and every post finds the peer idle in that wait: its
// start-up and the pass over the thousand waiting events are over before the first post.
void BM_WakeLatency(benchmark::State& state) {
    auto& f = fixture();
    f.restore();
    auto slow = quoralin::testing::quick_timings();
    slow.online_idle = slow.offline = slow.more_pages = 60s;
    const auto earlier = f.pair.b.seen().statuses.size();  // from the runs before this one
    f.pair.b.start(slow);
    f.pair.b.wait_until([&] { return f.pair.b.seen().statuses.size() > earlier; }, 600s);
    const auto posts = f.payloads(64);
    auto http = quoralin::client_core::net::HttpClient::build(f.pair.server.target().base).value();
    std::vector<double> samples;
    std::size_t next = 0;
    for (auto _ : state) {
        auto& b = f.pair.b;
        b.wait_until([&] { return b.seen().status_times.size() == b.seen().pass_starts.size(); }, 60s);
        std::this_thread::sleep_for(20ms);  // B is in its wait again
        const auto before = b.seen().pass_starts.size();
        auto request = records::send_events_request(f.pair.server.origin(), f.pair.a.token(),
                                                    records::Uuid::random_v4(), f.pair.chat,
                                                    posts[next++ % posts.size()]).value();
        const auto posted = Clock::now();
        auto answer = http.send(quoralin::client_core::to_net_request(request));
        const double answered = ms_since(posted);
        if (!answer || !answer->success()) state.SkipWithError("post refused");
        b.wait_until([&] { return b.seen().pass_starts.size() > before; }, 60s);
        const double ms = std::chrono::duration<double, std::milli>(b.seen().pass_starts[before] - posted).count();
        b.wait_until([&] { return b.seen().status_times.size() > before; }, 60s);
        {
            const auto seen = b.seen();
            g_wake.passes.push_back(std::chrono::duration<double, std::milli>(seen.status_times[before] - seen.pass_starts[before]).count());
            g_wake.pass_cpu.push_back(seen.status_cpu_ms[before] - seen.pass_start_cpu_ms[before]);
        }
        samples.push_back(ms);
        g_wake.samples.push_back(ms);
        g_wake.answers.push_back(answered);
        if (ms > g_wake.worst) {
            g_wake.worst = ms;
            g_wake.worst_answer = answered;
        }
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["median_ms"] = median(samples);
    state.counters["max_ms"] = *std::max_element(samples.begin(), samples.end());
}
BENCHMARK(BM_WakeLatency)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

void print_summary() {
    if (!g_ingest.ratios.empty())
        std::printf("ingest of %d events: median %.1f ms, olm + sqlite baseline median %.1f ms, ratio median %.2f "
                    "(goal <= 2) over %zu rounds\n",
                    kEvents, median(g_ingest.ingests), median(g_ingest.bases), median(g_ingest.ratios),
                    g_ingest.ratios.size());
    if (!g_wake.passes.empty())
        std::printf("a pass receiving one message: median %.2f ms, of it %.2f ms of the sync thread's CPU, over %zu passes\n",
                    median(g_wake.passes), median(g_wake.pass_cpu), g_wake.passes.size());
    if (!g_wake.samples.empty()) {
        auto sorted = g_wake.samples;
        std::sort(sorted.begin(), sorted.end());
        std::printf("post sent to peer pass start: median %.2f ms, 95th percentile %.2f ms, worst %.2f ms over %zu "
                    "(goal <= 100); the server answered the worst post after %.2f ms, all posts in median %.2f ms, "
                    "worst %.2f ms\n",
                    median(g_wake.samples), sorted[sorted.size() * 95 / 100], g_wake.worst, sorted.size(),
                    g_wake.worst_answer, median(g_wake.answers),
                    *std::max_element(g_wake.answers.begin(), g_wake.answers.end()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    print_summary();
    benchmark::Shutdown();
    return 0;
}

// The store's hot paths at the sizes the client sees: the conversation list (200 conversations,
// 1,000 queued items), message pages of 50 and 10,000 rows, and a sync page of 250 events. Each
// runs as the public call (opening its own connection) and on a reused connection; the opening
// itself is measured alone, and the ratios are printed at the end.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "connect.hpp"
#include "ingest.hpp"
#include "on_connection.hpp"
#include "quoralin/store/account.hpp"

namespace store = quoralin::client_core::store;
namespace records = quoralin::records;
namespace fs = std::filesystem;

namespace {

// The text form carries both numbers: space as eight hex digits and n as twelve decimal digits, so
// numbered(2, 9999) is 00000002-0000-4000-8000-000000009999. The parse result is dereferenced
// unchecked, so n must not be negative. Each kind of row takes its own space (1 account and
// devices, 2 conversations, 3 queued items, 4 seeded messages, 5 sync events), which keeps equal
// counters from colliding.
store::Uuid numbered(int space, int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012d", space, n);
    return *store::Uuid::parse(buf);
}

const store::Uuid kMe = numbered(1, 1);
const store::Uuid kPeer = numbered(1, 2);
// 9999 lies outside the 0 to 199 used for the short conversations, and sync_page() picks only from
// those, so this one keeps exactly its 10,000 messages.
const store::Uuid kBigConversation = numbered(2, 9999);
constexpr std::int64_t kBaseMs = 1'700'000'000'000;

// One seeded database shared by all benchmarks. The read benchmarks leave it as it is, while the
// sync batches add rows that later runs then see.
struct Fixture {
    fs::path dir;
    std::optional<store::ClientStore> handle;
    // Shared by seeding and sync_page(), so sequences and the ids built from them never repeat.
    // Seeding uses 4,000 + 10,000 of them, and the first sync page starts at 14,001.
    int next_sequence = 1;

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "quoralin-store-bench-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs the writable string, which afterwards
        // holds the real path.
        if (!mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        auto opened = store::open_local_store(dir / "client.sqlite3");
        if (!opened) std::abort();
        handle = *opened;
        quoralin::bench::must(store::save_local_account(*handle, {numbered(1, 0), kMe, "bench"}), "save the account");
        auto conn = store::connect(*handle);
        // The whole seed goes in under one transaction, so the many thousands of inserts share a
        // single commit.
        auto tx = store::sql::ImmediateTransaction::begin(*conn);
        // 200 conversations with 20 decrypted messages each.
        for (int c = 0; c < 200; ++c) {
            const auto conv = numbered(2, c);
            // Conversations start one second apart and their messages one millisecond apart, so
            // their times never overlap: conversation 3 covers kBaseMs + 3000 to 3019.
            for (int i = 0; i < 20; ++i) ingest_decrypted(*conn, conv, kBaseMs + c * 1000 + i);
        }
        // 1,000 queued items across them: outbox rows, plaintexts and uploads.
        for (int q = 0; q < 1000; ++q) {
            const auto item = numbered(3, q);
            // Each conversation gets five items, all of one kind, because 200 is a multiple of
            // both 2 and 5: q = 1, 201, 401, 601 and 801 are all uploads in conversation 1.
            const auto conv = numbered(2, q % 200);
            // Later than every message of the short conversations, the last of which is at kBaseMs
            // + 199,019.
            const std::int64_t at = kBaseMs + 500000 + q;
            const store::Bytes body = store::to_bytes("queued message " + std::to_string(q));
            // Even q gives 500 outbox rows; of the odd ones, those ending in 1 give 100 uploads
            // and the rest 400 plaintexts.
            if (q % 2 == 0) {
                quoralin::bench::must(store::sql::run(*conn,
                                      "INSERT INTO outbox (client_event_id, conversation_id, event_kind, ciphertext, "
                                      "state, next_attempt_at_ms, created_at_ms) VALUES (?1, ?2, 'm.olm.v2.outbox', ?3, "
                                      "'pending', ?4, ?4)",
                                      item, conv, body, at), "seed a queued row");
                // The other two queues hold their text in their own row; for an outbox item it is
                // stored separately under the same id.
                quoralin::bench::must(store::store_decrypted_message(*conn, item, "text", body), "seed a message");
            } else if (q % 5 != 1) {
                quoralin::bench::must(store::sql::run(*conn,
                                      "INSERT INTO pending_plaintext_messages (client_event_id, conversation_id, "
                                      "content_kind, plaintext, state, next_attempt_at_ms, created_at_ms) "
                                      "VALUES (?1, ?2, 'text', ?3, 'pending', ?4, ?4)",
                                      item, conv, body, at), "seed a queued row");
            } else {
                quoralin::bench::must(store::sql::run(*conn,
                                      "INSERT INTO pending_upload_messages (client_event_id, conversation_id, "
                                      "content_kind, staged_path, file_name, mime, preview_body, state, "
                                      "next_attempt_at_ms, created_at_ms) VALUES (?1, ?2, 'attachment', '/tmp/x', "
                                      "'a.png', 'image/png', ?3, 'pending', ?4, ?4)",
                                      item, conv, store::to_bytes(R"({"file_name":"a.png","mime":"image/png"})"), at),
                      "seed a queued row");
            }
        }
        // One long conversation of 10,000 messages.
        for (int i = 0; i < 10000; ++i) ingest_decrypted(*conn, kBigConversation, kBaseMs + i * 1000);
        if (!tx->commit()) std::abort();
    }
    // Runs at normal exit, as the fixture is a static. The variable counts as set even when empty,
    // and the error_code overload keeps a failed removal from throwing out of the destructor.
    ~Fixture() {
        if (std::getenv("QUORALIN_BENCH_KEEP")) return;  // keep the database for a look with sqlite3
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Stores the event and its plaintext under one item id. Every third sequence is sent by kMe,
    // the others by kPeer.
    void ingest_decrypted(store::sql::Connection& conn, const store::Uuid& conv, std::int64_t at) {
        const int seq = next_sequence++;
        const auto item = numbered(4, seq);
        store::CachedEvent e{static_cast<std::uint64_t>(seq), conv, seq % 3 ? kPeer : kMe, item, "message.olm.v1",
                             store::to_bytes("ciphertext bytes of the envelope"), records::UtcDateTime::from_unix_ms(at)};
        if (!store::ingest_event(conn, e)) std::abort();
        if (!store::store_decrypted_message(conn, item, "text",
                                            store::to_bytes("Привет! Message number " + std::to_string(seq))))
            std::abort();
    }

    // Builds 250 events with fresh ids, so each batch inserts new rows instead of repeating old
    // ones. Consecutive sequences modulo 200 reach every short conversation, 50 of them twice.
    std::vector<store::CachedEvent> sync_page() {
        std::vector<store::CachedEvent> page;
        for (int i = 0; i < 250; ++i) {
            const int seq = next_sequence++;
            page.push_back({static_cast<std::uint64_t>(seq), numbered(2, seq % 200), kPeer, numbered(5, seq),
                            "message.olm.v1", store::Bytes(600, 0x5a), records::UtcDateTime::from_unix_ms(kBaseMs + seq)});
        }
        return page;
    }
};

// Seeding happens on the first call, which each benchmark makes before its timed loop.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ConnectionStep(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // The connection is also closed inside the iteration, so the figure covers opening and
        // closing.
        auto conn = store::connect(*f.handle);
        benchmark::DoNotOptimize(conn);
    }
}
BENCHMARK(BM_ConnectionStep)->Unit(benchmark::kMicrosecond);

void BM_ListSummaries(benchmark::State& state) {
    auto& f = fixture();
    const bool reuse = state.range(0) == 1;
    // Opened in both modes and outside the timing, so the two variants differ only in the call
    // they make.
    auto conn = store::connect(*f.handle);
    for (auto _ : state) {
        auto rows = reuse ? store::list_conversation_summaries_on(*conn, 200)
                          : store::list_conversation_summaries(*f.handle, 200);
        // The seed holds 201 conversations, so a limit of 200 must come back full.
        if (!rows || rows->size() != 200) state.SkipWithError("list failed");
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_ListSummaries)->ArgName("reused")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MessagePage(benchmark::State& state) {
    auto& f = fixture();
    const auto limit = static_cast<std::size_t>(state.range(0));
    const bool reuse = state.range(1) == 1;
    auto conn = store::connect(*f.handle);
    for (auto _ : state) {
        auto page = reuse ? store::load_message_page_on(*conn, kBigConversation, kMe, limit)
                          : store::load_message_page(*f.handle, kBigConversation, kMe, limit);
        // The largest limit equals the length of the long conversation; seeding fewer messages
        // would fail this check.
        if (!page || page->size() != limit) state.SkipWithError("page failed");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_MessagePage)->ArgNames({"rows", "reused"})->Args({50, 0})->Args({50, 1})->Args({10000, 0})->Args({10000, 1})
    ->Unit(benchmark::kMillisecond);

void BM_ApplySyncBatch(benchmark::State& state) {
    auto& f = fixture();
    const bool reuse = state.range(0) == 1;
    auto conn = store::connect(*f.handle);
    for (auto _ : state) {
        // Building the page is left out of the timing; only storing it is measured.
        state.PauseTiming();
        auto page = f.sync_page();
        state.ResumeTiming();
        auto stored = reuse ? store::apply_sync_batch_on(*conn, page, "cursor")
                            : store::apply_sync_batch(*f.handle, page, "cursor");
        if (!stored) state.SkipWithError("batch failed");
    }
}
BENCHMARK(BM_ApplySyncBatch)->ArgName("reused")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Prints what the per-call connection costs against the reused one.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With --benchmark_repetitions the median stands for the benchmark; a single run stands alone.
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Aggregate && !median) continue;
            // The run name carries no aggregate suffix, so a median and its single runs share one
            // key.
            const std::string name = r.run_name.str();
            // Once a median is recorded, single runs no longer overwrite it; until then the latest
            // single run stands.
            if (!median && medians_.count(name)) continue;
            if (median) medians_.insert(name);
            // Times arrive in each benchmark's own unit, microseconds for the connection step and
            // milliseconds for the rest, and are kept in milliseconds.
            ms_[name] = r.GetAdjustedRealTime() * quoralin::bench::unit_ms(r.time_unit);
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nconnection step alone: %.3f ms\n", ms_["BM_ConnectionStep"]);
        // These must match the registered names, arguments included; %d becomes 0 for the own
        // connection and 1 for the reused one.
        for (const char* name : {"BM_ListSummaries/reused:%d", "BM_MessagePage/rows:50/reused:%d",
                                 "BM_MessagePage/rows:10000/reused:%d", "BM_ApplySyncBatch/reused:%d"}) {
            char open[96], reused[96];
            std::snprintf(open, sizeof open, name, 0);
            std::snprintf(reused, sizeof reused, name, 1);
            const double a = ms_[open], b = ms_[reused];
            // A benchmark left out by a filter reads as 0 from the map, so this skips its line and
            // avoids dividing by zero. With 3 ms against 2 ms the ratio is 1.50.
            if (b > 0)
                std::printf("%-40s own connection %8.3f ms, reused %8.3f ms, ratio %.2f\n", open, a, b, a / b);
        }
        // The GUI thread loads a page within one frame.
        constexpr double kFrameMs = 16.0;
        // A page of 8 ms prints as 50% of the frame.
        for (const char* name : {"BM_MessagePage/rows:10000/reused:0", "BM_MessagePage/rows:10000/reused:1"})
            if (const double t = ms_[name]; t > 0)
                std::printf("%-40s %8.3f ms of a %.0f ms frame (%.0f%%)\n", name, t, kFrameMs, 100.0 * t / kFrameMs);
    }

private:
    std::map<std::string, double> ms_;
    std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

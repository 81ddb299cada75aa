// Reading a 250-event sync page and a 1 MiB generic value with our reader, against
// nlohmann::json::parse of the same bytes in the same run. Prints time ratios (ours / baseline).
#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include <quoralin/records/encoding.hpp>
#include <quoralin/records/json.hpp>
#include <quoralin/records/sync.hpp>

namespace rec = quoralin::records;

namespace {

// The fixed seed gives the ciphertexts the same lengths and bytes on each run. The UUIDs do not
// draw from `rng`, so the page's text still differs between runs while the payload sizes stay put.
std::string make_sync_page() {
    std::mt19937_64 rng(7);
    rec::SyncV2Response page;
    rec::Uuid conv = rec::Uuid::random_v4();
    for (int i = 0; i < 250; ++i) {
        rec::SyncV2Event e;
        e.server_sequence = 100000 + static_cast<std::uint64_t>(i);
        e.event_order = 5000 + static_cast<std::uint64_t>(i);
        e.conversation_id = conv;
        e.sender_device_id = rec::Uuid::random_v4();
        e.client_event_id = rec::Uuid::random_v4();
        // `i % 5` is zero for 0, 5, up to 245, so 50 of the 250 events get the group kind and 200
        // the other.
        e.event_kind = i % 5 ? "message.olm.v1" : "message.olm.group.v1";
        e.created_at = rec::UtcDateTime{1738324800 + i, static_cast<std::uint32_t>(i) * 1000000u};
        // Lengths run from 300 to 999 bytes; base64url writes 4 characters per 3 bytes, so the
        // strings parsed are about 400 to 1332 characters long.
        rec::Bytes ct(300 + rng() % 700);
        for (auto& b : ct) b = static_cast<std::uint8_t>(rng());
        e.ciphertext = rec::base64url_encode(ct);
        page.events.push_back(std::move(e));
    }
    page.next_cursor = "c_" + std::string(40, 'x');
    page.has_more = true;
    return *rec::write(page);
}

// Grows an array of mixed items until its text reaches 1 MiB. The text is dumped and measured only
// at each 256th item, since dumping the whole array after every push would make the cost
// quadratic; the result therefore ends on a multiple of 256 items and may run somewhat past
// 1048576 bytes.
std::string make_generic_value() {
    std::mt19937_64 rng(11);
    nlohmann::json root = nlohmann::json::array();
    std::string out;
    while (true) {
        nlohmann::json item = nlohmann::json::object();
        item["id"] = rng();
        // The quotes come out as escapes and the last letters as multi-byte UTF-8, so a reader
        // cannot treat the string as plain ASCII to be copied.
        item["name"] = "item \"" + std::to_string(rng() % 100000) + "\" — ё";
        item["score"] = static_cast<double>(rng() % 100000) / 7.0;
        // The cast comes before the minus: negating the unsigned remainder would wrap, 5 becoming
        // a number near 2^64 instead of -5.
        item["neg"] = -static_cast<std::int64_t>(rng() % 1000000);
        item["flags"] = nlohmann::json::array({true, false, nullptr});
        item["tags"] = nlohmann::json::array({"alpha", "beta", "gamma\n", std::string(static_cast<std::size_t>(rng() % 64), 'z')});
        item["nested"] = {{"a", {{"b", {{"c", rng() % 10}}}}}, {"text", std::string(static_cast<std::size_t>(rng() % 200), 'q')}};
        root.push_back(std::move(item));
        if (root.size() % 256 == 0) {
            out = root.dump();
            if (out.size() >= (1u << 20)) return out;
        }
    }
}

// Built on the first call and kept, so both readers get the very same bytes, random UUIDs
// included.
const std::string& sync_page() {
    static const std::string text = make_sync_page();
    return text;
}
const std::string& generic_value() {
    static const std::string text = make_generic_value();
    return text;
}

void BM_SyncPage_Records(benchmark::State& state) {
    for (auto _ : state) {
        auto page = rec::parse<rec::SyncV2Response>(sync_page());
        if (!page) state.SkipWithError(page.error().message().c_str());
        benchmark::DoNotOptimize(page);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sync_page().size()));
}
void BM_SyncPage_Nlohmann(benchmark::State& state) {
    for (auto _ : state) {
        // The baseline builds an untyped tree, while the records side fills a `SyncV2Response`.
        // Malformed text would throw here, so there is no result to check.
        auto v = nlohmann::json::parse(sync_page());
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sync_page().size()));
}
void BM_Generic1MiB_Records(benchmark::State& state) {
    for (auto _ : state) {
        auto v = rec::parse_value(generic_value());
        if (!v) state.SkipWithError(v.error().message().c_str());
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * generic_value().size()));
}
void BM_Generic1MiB_Nlohmann(benchmark::State& state) {
    for (auto _ : state) {
        auto v = nlohmann::json::parse(generic_value());
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * generic_value().size()));
}

BENCHMARK(BM_SyncPage_Records);
BENCHMARK(BM_SyncPage_Nlohmann);
BENCHMARK(BM_Generic1MiB_Records);
BENCHMARK(BM_Generic1MiB_Nlohmann);

// Keeps each run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keeps the runs before handing them to the console reporter, which still prints its usual
    // table.
    void ReportRuns(const std::vector<Run>& runs) override {
        times_.add(runs);
        ConsoleReporter::ReportRuns(runs);
    }
    // Prints nothing when no time was kept for `ours` or the base time is not positive. Times are
    // taken as nanoseconds: 150000 against 200000 prints 0.750, with 150.0 us and 200.0 us.
    void ratio(const char* label, const std::string& ours, const std::string& base) const {
        const double a = times_.at(ours), b = times_.at(base);
        if (!times_.has(ours) || b <= 0) return;
        std::printf("ratio %s: %.3f (records %.1f us, nlohmann %.1f us; <= 1.0 is the goal)\n", label, a / b, a / 1000.0,
                    b / 1000.0);
    }

private:
    quoralin::bench::StandingTimes times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Asking for the sizes also builds both inputs, so their generation falls outside the timed
    // loops.
    std::printf("sync page: %zu bytes, generic value: %zu bytes\n", sync_page().size(), generic_value().size());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The ratios can be printed only after the runs have filled the reporter, and the names must
    // match the registered functions.
    reporter.ratio("250-event sync page", "BM_SyncPage_Records", "BM_SyncPage_Nlohmann");
    reporter.ratio("1 MiB generic value", "BM_Generic1MiB_Records", "BM_Generic1MiB_Nlohmann");
    benchmark::Shutdown();
    return 0;
}

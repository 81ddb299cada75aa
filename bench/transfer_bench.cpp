// Sending a file through the upload pipeline (read, encrypt, upload every blob, build the record,
// encrypt it into the outbox) against raw libsodium encryption of the same bytes plus raw HTTPS
// POSTs of the same blobs, in the same run, for 24 MiB (one blob) and 512 MiB (64 chunks); and
// the peak memory of the 512 MiB upload and of opening it chunk by chunk, above the idle client
// (the server runs as its own program when the build has it, so that figure is the client's);
// the peak memory of a 24 MiB one-blob and a 100 MiB chunked upload against the largest request
// body each sends; and 100 MiB of blobs posted by the curl program with its "Expect:
// 100-continue" against without it.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include <quoralin/transfer/downloads.hpp>
#include <quoralin/transfer/uploads.hpp>
#include <quoralin/records/content.hpp>
#include <quoralin/store/queues.hpp>

#include "media_support.hpp"
#include "median.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace cc = quoralin::client_core;
namespace cs = quoralin::client_core::store;
namespace rec = quoralin::records;
using quoralin::testing::MediaPair;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Resident set now and its peak since the last reset, in MiB.
double status_mib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::string(key).size())) / 1024.0;
    return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Made by the first benchmark that needs it, shared by the rest, and ended by main, so the
// server program stops and the data folders go before the benchmark exits.
std::unique_ptr<MediaPair>& shared_pair() {
    static std::unique_ptr<MediaPair> m;
    return m;
}
MediaPair& pair() {
    auto& m = shared_pair();
    if (!m) m = std::make_unique<MediaPair>();
    return *m;
}

// Encrypts the file in blobs of the pipeline's sizes and posts each as the pipeline would.
double baseline_seconds(MediaPair& m, const std::filesystem::path& file, std::uint64_t size) {
    const auto blob = size <= 25165824 ? size : 8388608;
    const auto& http = m.session->general();
    std::ifstream in(file, std::ios::binary);
    std::vector<std::uint8_t> plain(blob), ct(blob + 16);
    std::uint8_t key[32], nonce[24];
    const auto start = Clock::now();
    for (std::uint64_t at = 0; at < size; at += blob) {
        const auto n = std::min<std::uint64_t>(blob, size - at);
        in.read(reinterpret_cast<char*>(plain.data()), static_cast<std::streamsize>(n));
        randombytes_buf(key, sizeof key);
        randombytes_buf(nonce, sizeof nonce);
        unsigned long long out = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(ct.data(), &out, plain.data(), n, nullptr, 0, nullptr, nonce, key);
        std::string body = R"({"conversation_id":")" + m.p.chat.to_string() + R"(","ciphertext":")" +
                           rec::base64_encode_padded(std::span<const std::uint8_t>(ct.data(), out)) + "\"}";
        auto request = http.request("POST", "/v1/blobs");
        request.json(std::move(body));
        auto answer = http.http.send(std::move(request));
        if (!answer || !answer->success()) std::fprintf(stderr, "baseline POST failed\n");
    }
    return seconds_since(start);
}

using quoralin::bench::median;

// Every repetition's seconds by size in MiB, summarised once the runs are over: the median of
// the repetitions, not the last of them, is the figure.
struct Repetitions {
    std::vector<double> pipeline, baseline, ratio;
};
std::map<std::int64_t, Repetitions> g_uploads;

void BM_EncryptAndUpload(benchmark::State& state) {
    auto& m = pair();
    const auto size = static_cast<std::uint64_t>(state.range(0)) << 20;
    double pipeline = 0, baseline = 0;
    for (auto _ : state) {
        const auto id = m.stage(size, 3);
        const auto file = m.staged_path(id);
        const auto copy = file.string() + ".baseline";
        std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
        const auto start = Clock::now();
        const auto done = cc::upload_pending_media(m.client(), m.in_flight, m.now(), 8);
        const double p = seconds_since(start);
        if (!done || *done != 1) state.SkipWithError("upload pass failed");
        const double b = baseline_seconds(m, copy, size);
        std::filesystem::remove(copy);
        state.SetIterationTime(p);
        pipeline += p;
        baseline += b;
    }
    const double iterations = static_cast<double>(state.iterations());
    auto& runs = g_uploads[state.range(0)];
    runs.pipeline.push_back(pipeline / iterations);
    runs.baseline.push_back(baseline / iterations);
    runs.ratio.push_back(pipeline / baseline);
    state.counters["ratio"] = pipeline / baseline;
}
BENCHMARK(BM_EncryptAndUpload)->Arg(24)->Arg(512)->UseManualTime()->Iterations(1)->Repetitions(3)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void print_uploads() {
    for (const auto& [mib, runs] : g_uploads)
        std::printf("%lld MiB: pipeline %.2f s, libsodium + HTTPS POST %.2f s, ratio %.2f (medians of %zu repetitions)\n",
                    static_cast<long long>(mib), median(runs.pipeline), median(runs.baseline), median(runs.ratio),
                    runs.ratio.size());
}

// 100 MiB in the pipeline's 8 MiB blobs, each as a ready request body, written once.
const std::vector<std::filesystem::path>& curl_bodies() {
    static const std::vector<std::filesystem::path> bodies = [] {
        auto& m = pair();
        const auto dir = m.p.a.dir() / "curl-bodies";
        std::filesystem::create_directories(dir);
        std::vector<std::filesystem::path> paths;
        constexpr std::uint64_t total = 100ull << 20, blob = 8ull << 20;
        std::vector<std::uint8_t> ct(blob + 16);
        for (std::uint64_t at = 0; at < total; at += blob) {
            const auto n = std::min(blob, total - at) + 16;
            randombytes_buf(ct.data(), n);
            paths.push_back(dir / ("blob-" + std::to_string(paths.size()) + ".json"));
            std::ofstream(paths.back(), std::ios::binary)
                << R"({"conversation_id":")" << m.p.chat.to_string() << R"(","ciphertext":")"
                << rec::base64_encode_padded(std::span<const std::uint8_t>(ct.data(), n)) << "\"}";
        }
        return paths;
    }();
    return bodies;
}

// One curl process per blob, as a script would post them; true when every answer was 201.
bool curl_post_all(bool expect_continue) {
    auto& m = pair();
    const auto port = std::to_string(m.p.server.port());
    std::string common = "curl -sS -o /dev/null -w '%{http_code}' --resolve localhost:" + port + ":127.0.0.1 --cacert '" +
                         (m.p.server.dir() / "ca.pem").string() + "' -H 'Authorization: Bearer " + m.p.a.token() +
                         "' -H 'Content-Type: application/json'";
    if (!expect_continue) common += " -H 'Expect:'";  // curl's way of leaving the header out
    for (const auto& body : curl_bodies()) {
        const std::string command = common + " --data-binary '@" + body.string() + "' https://localhost:" + port + "/v1/blobs";
        FILE* out = ::popen(command.c_str(), "r");
        if (!out) return false;
        char code[8] = {};
        const auto read = std::fread(code, 1, sizeof code - 1, out);
        if (::pclose(out) != 0 || std::string(code, read) != "201") return false;
    }
    return true;
}

std::map<bool, std::vector<double>> g_curl;  // seconds per run, by whether curl sent the header

// Arg 1: curl sends "Expect: 100-continue" (its default for bodies this large); 0: it does not.
void BM_CurlUpload100(benchmark::State& state) {
    const bool expect = state.range(0) != 0;
    (void)curl_bodies();
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!curl_post_all(expect)) state.SkipWithError("curl upload failed");
        const double s = seconds_since(start);
        state.SetIterationTime(s);
        g_curl[expect].push_back(s);
    }
}
BENCHMARK(BM_CurlUpload100)->ArgName("expect")->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Repetitions(3)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void print_curl() {
    if (g_curl[false].empty() || g_curl[true].empty()) return;
    const double with = median(g_curl[true]), without = median(g_curl[false]);
    std::printf("100 MiB by curl: with Expect: 100-continue %.2f s, without %.2f s, ratio %.2f (goal <= 1.2; medians of %zu)\n",
                with, without, with / without, g_curl[true].size());
}

// Peak resident memory of one upload pass above the idle client, against the largest request body
// that pass sends at once (the base64 body of its largest blob): a 24 MiB file goes up as one blob,
// a 100 MiB one as 8 MiB chunks.
std::uint64_t largest_body_bytes(const MediaPair& m, std::uint64_t size) {
    const std::uint64_t blob = (size <= 25165824 ? size : 8388608) + 16;
    const std::string frame = R"({"conversation_id":")" + m.p.chat.to_string() + R"(","ciphertext":""})";
    return frame.size() + 4 * ((blob + 2) / 3);
}

std::map<std::int64_t, std::vector<double>> g_peak_ratio;  // peak over the body, by size in MiB

void BM_UploadPeak(benchmark::State& state) {
    auto& m = pair();
    const auto size = static_cast<std::uint64_t>(state.range(0)) << 20;
    const double body = static_cast<double>(largest_body_bytes(m, size)) / (1024.0 * 1024.0);
    for (auto _ : state) {
        (void)m.stage(size, 6);
        malloc_trim(0);  // what earlier cases freed is not counted as idle
        const double idle = status_mib("VmRSS:");
        reset_peak();
        const auto done = cc::upload_pending_media(m.client(), m.in_flight, m.now(), 8);
        const double peak = status_mib("VmHWM:") - idle;
        if (!done || *done != 1) state.SkipWithError("upload pass failed");
        g_peak_ratio[state.range(0)].push_back(peak / body);
        state.counters["peak_mib"] = peak;
        state.counters["body_mib"] = body;
        std::printf("%lld MiB upload: peak above idle %.1f MiB, largest body %.1f MiB, ratio %.2f (goal <= 1.5)\n",
                    static_cast<long long>(state.range(0)), peak, body, peak / body);
    }
}
BENCHMARK(BM_UploadPeak)->Arg(24)->Arg(100)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void print_peaks() {
    for (const auto& [mib, ratios] : g_peak_ratio)
        std::printf("%lld MiB upload: peak above idle over the largest body %.2f (goal <= 1.5; median of %zu)\n",
                    static_cast<long long>(mib), median(ratios), ratios.size());
}

// Peak resident memory of the 512 MiB chunked upload and of opening it into a file, each above
// the resident set of the idle client just before.
void BM_PeakMemory512(benchmark::State& state) {
    auto& m = pair();
    for (auto _ : state) {
        const auto id = m.stage(536870912, 5);
        const double idle_upload = status_mib("VmRSS:");
        reset_peak();
        const auto done = cc::upload_pending_media(m.client(), m.in_flight, m.now(), 8);
        const double upload_peak = status_mib("VmHWM:") - idle_upload;
        if (!done || *done != 1) state.SkipWithError("upload pass failed");
        rec::AttachmentContent record;
        for (const auto& msg : m.p.a.messages(m.p.chat))
            if (msg.client_event_id == id)
                record = *cc::read_attachment_content(std::string(msg.raw_body.begin(), msg.raw_body.end()));
        const auto out_path = m.p.a.dir() / "opened.bin";
        std::ofstream out(out_path, std::ios::binary);
        const double idle_open = status_mib("VmRSS:");
        reset_peak();
        auto opened = cc::stream_attachment(m.session->general(), record, m.p.chat,
                                            id, [&](std::span<const std::uint8_t> piece) {
                                                out.write(reinterpret_cast<const char*>(piece.data()),
                                                          static_cast<std::streamsize>(piece.size()));
                                                return quoralin::Status{};
                                            });
        const double open_peak = status_mib("VmHWM:") - idle_open;
        if (!opened) state.SkipWithError("open failed");
        out.close();
        std::filesystem::remove(out_path);
        state.counters["upload_peak_mib"] = upload_peak;
        state.counters["open_peak_mib"] = open_peak;
        std::printf("512 MiB: peak above idle: upload %.1f MiB, open %.1f MiB (goal about 32 MiB)\n", upload_peak,
                    open_peak);
    }
}
BENCHMARK(BM_PeakMemory512)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
#ifdef QUORALIN_SERVER_BINARY
    quoralin::testing::LocalServer::run_as_program(QUORALIN_SERVER_BINARY);
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    print_uploads();
    print_curl();
    print_peaks();
    benchmark::Shutdown();
    shared_pair().reset();
    return 0;
}

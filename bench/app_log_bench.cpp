// Cost of one durable application-log line (two open-append-close cycles) against one
// write to a file that stays open: the price of never buffering between lines.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "quoralin/platform/app_log.hpp"

namespace {
// Times the same log text written two ways and, once both have run, prints how many times dearer
// the log call is than the plain write. bench_home makes a temporary folder named after the
// process id on its first call and points LOCALAPPDATA at it, so it has to run before any logging;
// main deletes the folder last.
std::filesystem::path bench_home() {
    static const std::filesystem::path home = [] {
        auto p = std::filesystem::temp_directory_path() / ("quoralin-bench-log-" + std::to_string(::getpid()));
        std::filesystem::create_directories(p);
        ::setenv("LOCALAPPDATA", p.c_str(), 1);
        return p;
    }();
    return home;
}

void BM_BaselineWriteOpenFile(benchmark::State& state) {
    auto path = bench_home() / "baseline.log";
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    // Formatted before the loop, so the baseline times the write alone.
    const std::string line = quoralin::platform::format_log_line(0, 1, "QML root object created");
    for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    ::close(fd);
}
BENCHMARK(BM_BaselineWriteOpenFile);

void BM_LogLine(benchmark::State& state) {
    // Called for its side effect: LOCALAPPDATA is then set even when a filter leaves the baseline
    // out.
    bench_home();
    for (auto _ : state) quoralin::platform::log_line("QML root object created");
}
BENCHMARK(BM_LogLine);
}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    struct Ratio : benchmark::ConsoleReporter {
        quoralin::bench::StandingTimes times;
        void ReportRuns(const std::vector<Run>& runs) override {
            ConsoleReporter::ReportRuns(runs);
            times.add(runs);
        }
    } reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double baseline = reporter.times.at("BM_BaselineWriteOpenFile");
    // Guards the division: without a positive baseline no ratio is printed.
    if (baseline > 0)
        std::printf("ratio log_line / open-file write: %.1f\n", reporter.times.at("BM_LogLine") / baseline);
    std::filesystem::remove_all(bench_home());
    return 0;
}

#pragma once
// The reporters' time conversion, shared by the benchmarks that print frame shares and ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quoralin::bench {

// A set-up step that must work: a benchmark over a half-built fixture measures nothing, so a
// failure stops the run with its error.
template <typename R>
void must(const R& result, std::string_view what) {
    if (!result) {
        std::string text;
        if constexpr (requires { result.error().full(); }) text = result.error().full();
        else if constexpr (requires { result.error().text(); }) text = result.error().text();
        else text = result.error().text;
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), text.c_str());
        std::abort();
    }
}

// Milliseconds in one unit of a benchmark's reported time.
inline double unit_ms(benchmark::TimeUnit u) {
    switch (u) {
        case benchmark::kNanosecond: return 1e-6;
        case benchmark::kMicrosecond: return 1e-3;
        case benchmark::kMillisecond: return 1.0;
        default: return 1000.0;
    }
}

// The time that stands for each benchmark, by run name, in its own unit: the median of its
// repetitions when it had repetitions, else its single run. Feed it every batch of runs the
// reporter sees (repetitions come before their aggregates).
class StandingTimes {
public:
    using Run = benchmark::BenchmarkReporter::Run;
    void add(const std::vector<Run>& runs) {
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            const std::string name = r.run_name.str();
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name != "median") continue;
                medians_.insert(name);
            } else if (medians_.count(name)) {
                continue;
            }
            times_[name] = r.GetAdjustedRealTime();
        }
    }
    bool has(const std::string& name) const { return times_.count(name) > 0; }
    double at(const std::string& name) const {
        const auto it = times_.find(name);
        return it == times_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> times_;
    std::set<std::string> medians_;
};

}  // namespace quoralin::bench

#pragma once
// The reporters' time conversion, shared by the benchmarks that print frame shares and ratios.
#include <benchmark/benchmark.h>

namespace quoralin::bench {

// Milliseconds in one unit of a benchmark's reported time.
inline double unit_ms(benchmark::TimeUnit u) {
    switch (u) {
        case benchmark::kNanosecond: return 1e-6;
        case benchmark::kMicrosecond: return 1e-3;
        case benchmark::kMillisecond: return 1.0;
        default: return 1000.0;
    }
}

}  // namespace quoralin::bench

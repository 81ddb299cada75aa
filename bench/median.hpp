#pragma once
// The median the benchmarks print: of an even count, the mean of the two middle values.
#include <algorithm>
#include <vector>

namespace quoralin::bench {

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace quoralin::bench

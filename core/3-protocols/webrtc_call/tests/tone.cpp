/*
 * Makes sine samples and measures frequency, power in one bin and RMS level over a span; each call
 * works from its arguments alone.
 */
#include "tone.hpp"

#include <cmath>
#include <numbers>

namespace quoralin::webrtc_call::test {

float tone(double frequency, double rate, std::uint64_t frame, float amplitude) {
    return amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * static_cast<double>(frame) / rate));
}

double estimate_frequency(std::span<const float> s, double rate) {
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            // Straight line between the two samples: -0.25 at index 4 and 0.75 at index 5 cross at
            // 4 + 0.25 = 4.25.
            const double at = static_cast<double>(i - 1) + s[i - 1] / (s[i - 1] - s[i]);
            if (first < 0) first = at;
            else ++crossings;
            last = at;
        }
    }
    // One crossing alone spans no full period, so the result is 0 and last - first is not divided
    // by.
    if (crossings == 0) return 0;
    return rate * crossings / (last - first);
}

double power_at(std::span<const float> s, double rate, double frequency) {
    const double w = 2 * std::numbers::pi * frequency / rate;
    const double coefficient = 2 * std::cos(w);
    double q1 = 0, q2 = 0;
    for (float x : s) {
        const double q0 = coefficient * q1 - q2 + x;
        q2 = q1;
        q1 = q0;
    }
    return q1 * q1 + q2 * q2 - coefficient * q1 * q2;
}

double rms(std::span<const float> s) {
    double sum = 0;
    for (float x : s) sum += double(x) * x;
    return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

}  // namespace quoralin::webrtc_call::test

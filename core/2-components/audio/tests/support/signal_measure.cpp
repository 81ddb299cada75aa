/*
 * Measures audio buffers and builds test signals, so tests can judge sound by numbers. The float
 * and 16-bit overloads share one template for level and one for the power of a single tone,
 * passing a scale that puts both sample types on a full scale of 1.0. Nothing is kept between
 * calls. The burst generator writes tones well above the threshold of the onset finder, on a
 * silent buffer, so the two can be used together.
 */
#include "quoralin/audio_testing/signal_measure.hpp"

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

namespace quoralin::testing {
namespace {

template <typename T>
double mean_square(std::span<const T> samples, double scale) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (T s : samples) {
        const double v = static_cast<double>(s) / scale;
        sum += v * v;
    }
    return sum / static_cast<double>(samples.size());
}

// Goertzel filter: one pass with two state values gives the power at a single frequency without a
// full transform.
template <typename T>
double goertzel(std::span<const T> samples, std::uint32_t rate, double hz, double scale) {
    if (samples.empty() || rate == 0) return 0;
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / rate);
    double s1 = 0, s2 = 0;
    for (T s : samples) {
        const double s0 = static_cast<double>(s) / scale + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    const double n = static_cast<double>(samples.size());
    // Dividing by n squared removes the length, so buffers of different sizes compare. A sine of
    // amplitude 1.0 over whole cycles gives 0.5, its mean square.
    return 2 * power / (n * n);
}

}  // namespace

double rms(std::span<const float> samples) { return std::sqrt(mean_square(samples, 1.0)); }
double rms(std::span<const std::int16_t> samples) { return std::sqrt(mean_square(samples, 32768.0)); }

float peak(std::span<const float> samples) {
    float best = 0;
    for (float s : samples) best = std::max(best, std::abs(s));
    return best;
}

double tone_power(std::span<const float> samples, std::uint32_t rate, double hz) {
    return goertzel(samples, rate, hz, 1.0);
}

double tone_power(std::span<const std::int16_t> samples, std::uint32_t rate, double hz) {
    return goertzel(samples, rate, hz, 32768.0);
}

std::vector<double> loud_onsets_ms(std::span<const std::int16_t> samples, std::uint32_t rate) {
    std::vector<double> out;
    // Starts as if a second of quiet had passed, so a loud sample at index 0 counts as an onset.
    std::size_t quiet = rate;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) < 6500) {
            ++quiet;
            continue;
        }
        // A new onset needs 100 ms of quiet before it; the brief dips where a tone crosses zero
        // are too short to split it.
        if (quiet >= rate / 10) out.push_back(static_cast<double>(i) * 1000.0 / rate);
        quiet = 0;
    }
    return out;
}

std::vector<std::int16_t> bursts(std::uint32_t rate, std::uint32_t length_ms,
                                 std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> at_ms) {
    // Widened before multiplying: 48000 * 100000 ms would not fit in 32 bits.
    std::vector<std::int16_t> out(std::size_t(rate) * length_ms / 1000, 0);
    for (const auto& [start, length] : at_ms) {
        const std::size_t from = std::size_t(rate) * start / 1000, n = std::size_t(rate) * length / 1000;
        // A burst running past the end is cut off. The phase restarts at zero for each burst, so
        // its first sample is 0 and the detected onset comes slightly late: one sample, 0.0625 ms,
        // at 16000 Hz.
        for (std::size_t i = 0; i < n && from + i < out.size(); ++i)
            out[from + i] = static_cast<std::int16_t>(20000 * std::sin(2 * std::numbers::pi * 1000 * double(i) / rate));
    }
    return out;
}

}  // namespace quoralin::testing

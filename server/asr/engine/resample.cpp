/*
 * Turns interleaved 16-bit audio into one channel at another rate in two calls: mix_down averages
 * each frame into a float, then resample filters the result and rounds it back to 16 bits. Samples
 * stay on the 16-bit scale throughout, so nothing is rounded to an integer before the last step.
 * Empty input, or a zero channel count or rate, gives an empty result.
 */
#include "resample.hpp"

#include <algorithm>
#include <cmath>

namespace quoralin::server::dev_engine {

std::vector<float> mix_down(std::span<const std::int16_t> interleaved, unsigned channels) {
    std::vector<float> mono;
    if (channels == 0) return mono;
    mono.reserve(interleaved.size() / channels);
    // A trailing partial frame is dropped: 5 samples in 2 channels give 2 values.
    for (std::size_t i = 0; i + channels <= interleaved.size(); i += channels) {
        float sum = 0;
        for (unsigned c = 0; c < channels; ++c) sum += interleaved[i + c];
        mono.push_back(sum / static_cast<float>(channels));
    }
    return mono;
}

std::vector<std::int16_t> resample(std::span<const float> mono, unsigned from_rate, unsigned to_rate) {
    std::vector<std::int16_t> out;
    if (mono.empty() || from_rate == 0 || to_rate == 0) return out;
    constexpr int kHalfTaps = 24;
    constexpr double kPi = 3.14159265358979323846;
    const double step = double(from_rate) / double(to_rate);
    // Cut-off as a fraction of the input rate, a little under the lower Nyquist frequency.
    const double cutoff = 0.45 * std::min(1.0, double(to_rate) / double(from_rate));
    // Half-width of the kernel in input samples, stretched when the rate goes down: 48000 to 16000
    // gives step 3, reach 72 and cutoff 0.15.
    const double reach = kHalfTaps / std::min(1.0, double(to_rate) / double(from_rate));
    const auto count = static_cast<std::size_t>(double(mono.size()) / step);
    out.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        const double centre = double(k) * step;
        const auto first = static_cast<long long>(std::ceil(centre - reach));
        const auto last = static_cast<long long>(std::floor(centre + reach));
        double sum = 0, weight = 0;
        for (long long i = std::max(0LL, first); i <= std::min<long long>(last, static_cast<long long>(mono.size()) - 1); ++i) {
            const double x = double(i) - centre;
            const double arg = 2 * kPi * cutoff * x;
            const double sinc = x == 0 ? 1.0 : std::sin(arg) / arg;
            const double window = 0.42 + 0.5 * std::cos(kPi * x / reach) + 0.08 * std::cos(2 * kPi * x / reach);  // Blackman
            const double w = sinc * window;
            sum += w * mono[static_cast<std::size_t>(i)];
            weight += w;
        }
        // Dividing by the summed weights keeps the level right at both ends, where part of the
        // kernel has no samples under it.
        const double value = weight != 0 ? sum / weight : 0;
        out.push_back(static_cast<std::int16_t>(std::clamp(std::lround(value), -32768L, 32767L)));
    }
    return out;
}

}  // namespace quoralin::server::dev_engine

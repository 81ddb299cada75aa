#pragma once
// Voice-note audio as the recogniser wants it: one channel at 16 kHz.
#include <cstdint>
#include <span>
#include <vector>

namespace quoralin::server::dev_engine {

// Averages interleaved channels into one.
std::vector<float> mix_down(std::span<const std::int16_t> interleaved, unsigned channels);

// Band-limited resampling with a windowed-sinc kernel; the cut-off sits below the lower of
// the two Nyquist frequencies.
std::vector<std::int16_t> resample(std::span<const float> mono, unsigned from_rate, unsigned to_rate);

}  // namespace quoralin::server::dev_engine

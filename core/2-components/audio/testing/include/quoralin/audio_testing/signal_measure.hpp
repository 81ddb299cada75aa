#pragma once
// Level and pitch of recorded sound, to check that a sound really arrived.
#include <cstdint>
#include <span>

namespace quoralin::testing {

// Root mean square of the samples (0 for none).
double rms(std::span<const float> samples);
double rms(std::span<const std::int16_t> samples);  // of 32768
// The largest magnitude.
float peak(std::span<const float> samples);
// Goertzel power at `hz`, normalised so a full-scale sine at that frequency gives about 0.5
// (its mean square); other frequencies give little.
double tone_power(std::span<const float> samples, std::uint32_t rate, double hz);
double tone_power(std::span<const std::int16_t> samples, std::uint32_t rate, double hz);

}  // namespace quoralin::testing

#pragma once
// Level and pitch of recorded sound, to check that a sound really arrived.
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <span>
#include <vector>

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

// Where a loud sound (over a fifth of full scale) begins after at least 100 ms of quiet, in ms
// from the first sample; sound at the very start counts as beginning there.
std::vector<double> loud_onsets_ms(std::span<const std::int16_t> samples, std::uint32_t rate);

// A mono 16-bit signal of `length_ms` of silence with 1 kHz bursts at 0.6 of full scale, each
// given as {start, length} in ms: sound to find again by its onsets.
std::vector<std::int16_t> bursts(std::uint32_t rate, std::uint32_t length_ms,
                                 std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> at_ms);

}  // namespace quoralin::testing

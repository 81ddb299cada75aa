#pragma once
// Tones for the tests and the measures that find them again in decoded audio.
#include <cstdint>
#include <span>

namespace quoralin::webrtc_call::test {

float tone(double frequency, double rate, std::uint64_t frame, float amplitude = 0.5f);

// From the rising zero crossings, interpolated: the frequency of a clean periodic signal.
double estimate_frequency(std::span<const float> samples, double rate);

// Power of one frequency (Goertzel), for comparing a tone's share against other bins.
double power_at(std::span<const float> samples, double rate, double frequency);

double rms(std::span<const float> samples);

}  // namespace quoralin::webrtc_call::test

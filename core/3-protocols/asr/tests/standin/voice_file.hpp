#pragma once
// The stand-in engine's one library, loaded from the engine folder like the real engine's.
#include <cstddef>
#include <cstdint>

extern "C" {
// Samples of a RIFF/WAVE 16-bit PCM file, or -1 when the bytes are not one.
long long standin_wav_samples(const std::uint8_t* bytes, std::size_t size);
}

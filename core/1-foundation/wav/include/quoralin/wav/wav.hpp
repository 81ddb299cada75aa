#pragma once
// RIFF WAVE files of 16-bit PCM: the mono voice-note file the client writes, and a reader for
// any 16-bit PCM file that skips the chunks it does not need.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <quoralin/common/result.hpp>

namespace quoralin::audio::inline wav {

// "RIFF" header, "fmt " chunk and "data" header of a file without other chunks.
inline constexpr std::size_t kWavHeaderBytes = 44;

// Writes the 44-byte header of a mono 16-bit file of `samples` samples at `rate` into `out`.
void write_mono16_header(std::span<std::uint8_t, kWavHeaderBytes> out, std::uint32_t rate, std::uint32_t samples);

// The whole file: the header, then the samples little-endian. At most 2147483629 samples.
std::vector<std::uint8_t> write_mono16_wav(std::uint32_t rate, std::span<const std::int16_t> samples);

struct WavAudio {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::vector<std::int16_t> samples;  // interleaved
};

// Needs "RIFF"/"WAVE", a PCM "fmt " chunk of 16 bits per sample before the "data" chunk, and
// chunks that fit in the file; other chunks (LIST, fact, ...) are skipped.
Result<WavAudio> read_wav(std::span<const std::uint8_t> bytes);

}  // namespace quoralin::audio::inline wav

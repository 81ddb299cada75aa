/*
 * Counts the audio samples in a WAV buffer by walking its RIFF chunks, remembering the format from
 * "fmt " until "data" gives the byte count.
 */
#include "voice_file.hpp"

#include <cstring>

namespace {
std::uint32_t le32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
}  // namespace

extern "C" long long standin_wav_samples(const std::uint8_t* bytes, std::size_t size) {
    if (size < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0) return -1;
    std::size_t at = 12;
    std::uint16_t bits = 0, channels = 0;
    while (at + 8 <= size) {
        const std::uint32_t length = le32(bytes + at + 4);
        // Measured against the bytes left, so a huge length is refused before it can move the
        // position.
        if (length > size - at - 8) return -1;
        if (std::memcmp(bytes + at, "fmt ", 4) == 0 && length >= 16) {
            channels = le16(bytes + at + 10);
            bits = le16(bytes + at + 22);
        } else if (std::memcmp(bytes + at, "data", 4) == 0) {
            if (bits != 16 || channels == 0) return -1;
            return static_cast<long long>(length / 2 / channels);
        }
        // Chunk bodies are padded to even length: a 5-byte one advances 14.
        at += 8 + length + (length & 1);
    }
    return -1;
}

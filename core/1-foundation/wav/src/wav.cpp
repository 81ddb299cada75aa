/*
 * Writes and reads 16-bit PCM WAVE files in memory. The writer sets one fixed header layout and
 * appends the samples; the reader instead walks the chunk list, because other files may hold
 * further chunks between format and data. Both go through the small byte helpers, so the file is
 * little-endian whatever the host order is. A format chunk must be accepted before the data chunk,
 * which ends the read.
 */
#include "quoralin/wav/wav.hpp"

#include <cstring>
#include <string_view>

namespace quoralin::audio::inline wav {
namespace {

void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t get_u32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

// Compares exactly four bytes, so `p` needs four readable bytes and `tag` four characters.
bool tag_is(const std::uint8_t* p, std::string_view tag) { return std::memcmp(p, tag.data(), 4) == 0; }

constexpr std::uint16_t kPcm = 1;

}  // namespace

void write_mono16_header(std::span<std::uint8_t, kWavHeaderBytes> out, std::uint32_t rate, std::uint32_t samples) {
    std::uint8_t* p = out.data();
    const std::uint32_t data_bytes = samples * 2;
    std::memcpy(p, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 plus the data. At 2147483629
    // samples this is 4294967294; one sample more would wrap to 0.
    put_u32(p + 4, data_bytes + 36);
    std::memcpy(p + 8, "WAVE", 4);
    std::memcpy(p + 12, "fmt ", 4);
    put_u32(p + 16, 16);
    put_u16(p + 20, kPcm);
    put_u16(p + 22, 1);
    put_u32(p + 24, rate);
    // Bytes per second: one channel of 2 bytes, so 44100 gives 88200.
    put_u32(p + 28, rate * 2);
    put_u16(p + 32, 2);
    put_u16(p + 34, 16);
    std::memcpy(p + 36, "data", 4);
    put_u32(p + 40, data_bytes);
}

std::vector<std::uint8_t> write_mono16_wav(std::uint32_t rate, std::span<const std::int16_t> samples) {
    std::vector<std::uint8_t> out(kWavHeaderBytes + 2 * samples.size());
    write_mono16_header(std::span<std::uint8_t, kWavHeaderBytes>(out.data(), kWavHeaderBytes), rate,
                        static_cast<std::uint32_t>(samples.size()));
    std::uint8_t* p = out.data() + kWavHeaderBytes;
    for (std::int16_t s : samples) {
        put_u16(p, static_cast<std::uint16_t>(s));
        p += 2;
    }
    return out;
}

Result<WavAudio> read_wav(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 12 || !tag_is(bytes.data(), "RIFF") || !tag_is(bytes.data() + 8, "WAVE"))
        return fail("not a RIFF WAVE file");
    WavAudio audio;
    bool have_format = false;
    std::size_t at = 12;
    // Fewer than 8 bytes left cannot hold a chunk header, so such a tail is ignored.
    while (at + 8 <= bytes.size()) {
        const std::uint8_t* chunk = bytes.data() + at;
        const std::size_t size = get_u32(chunk + 4);
        const std::size_t body = at + 8;
        // `body` is at most the file size here, so the subtraction cannot wrap. This check must
        // come before any read of the chunk body.
        if (size > bytes.size() - body) return fail("WAV chunk runs past the end of the file");
        if (tag_is(chunk, "fmt ")) {
            if (size < 16) return fail("WAV format chunk is too short");
            const std::uint8_t* f = bytes.data() + body;
            if (get_u16(f) != kPcm) return fail("WAV is not PCM");
            audio.channels = get_u16(f + 2);
            audio.rate = get_u32(f + 4);
            if (get_u16(f + 14) != 16) return fail("WAV is not 16 bits per sample");
            if (audio.channels == 0 || audio.rate == 0) return fail("WAV format has no channels or no rate");
            have_format = true;
        } else if (tag_is(chunk, "data")) {
            if (!have_format) return fail("WAV data comes before its format");
            const std::size_t count = size / 2;  // an odd last byte is no sample
            audio.samples.resize(count);
            const std::uint8_t* d = bytes.data() + body;
            for (std::size_t i = 0; i < count; ++i) audio.samples[i] = static_cast<std::int16_t>(get_u16(d + 2 * i));
            // Whatever follows the first data chunk is not looked at.
            return audio;
        }
        // Chunks are padded to an even length.
        at = body + size + (size & 1);
    }
    return fail(have_format ? "WAV has no data chunk" : "WAV has no format chunk");
}

}  // namespace quoralin::audio::inline wav

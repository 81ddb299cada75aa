/*
 * Builds the interface sounds as complete mono 16-bit WAV files from a table of tones.
 * render_ui_sound looks the name up, adds the sound's tones into a buffer of doubles of fixed
 * length, rounds that to 16-bit samples and puts the file header in front. Nothing rendered is
 * kept here, so each call does the work again; the constant table is the only shared state.
 */
#include "ui_sound_tones.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace quoralin::audio::tones {
namespace {

// One tone: a sine gliding from `from_hz` to `to_hz`, or two sines at once when `with_hz` is set.
struct Tone {
    double start_s;
    double length_s;
    double from_hz;
    double to_hz;
    double amplitude;  // of 32767
    double with_hz = 0;
};

struct Sound {
    std::string_view name;
    std::uint32_t samples;  // the length fixes the file size
    std::vector<Tone> tones;
};

// The sample count is set apart from the tones: "error" ends with its last tone (0.32 s * 44100 =
// 14112), while "call_ring" runs 1.98 s though its tones end at 1.0 s, which leaves silence before
// a repeat.
const std::vector<Sound>& sounds() {
    static const std::vector<Sound> all{
        {"error", 14112, {{0.0, 0.14, 420, 400, 950}, {0.16, 0.16, 310, 290, 950}}},
        {"call_end", 16537, {{0.0, 0.11, 620, 620, 900}, {0.13, 0.11, 520, 520, 900}, {0.26, 0.115, 420, 420, 900}}},
        {"call_ring", 87318, {{0.0, 0.4, 440, 440, 420, 480}, {0.6, 0.4, 440, 440, 420, 480}}},
        {"message_in", 8820, {{0.0, 0.09, 660, 660, 850}, {0.1, 0.1, 880, 880, 850}}},
        {"message_out", 7717, {{0.0, 0.175, 700, 1100, 800}}},
    };
    return all;
}

// Raised-cosine edges of 6 ms keep the tones free of clicks.
double envelope(std::size_t i, std::size_t length) {
    const double edge = 0.006 * kRate;
    // Distance to the nearer end of the tone. `i` must stay below `length`, or the unsigned
    // subtraction wraps.
    const double from_edge = std::min<double>(static_cast<double>(i), static_cast<double>(length - 1 - i));
    if (from_edge >= edge) return 1.0;
    return 0.5 - 0.5 * std::cos(std::numbers::pi * from_edge / edge);
}

void render_tone(std::vector<double>& mix, const Tone& tone) {
    const auto first = static_cast<std::size_t>(tone.start_s * kRate);
    const auto length = static_cast<std::size_t>(tone.length_s * kRate);
    // Phase is summed step by step instead of computed from the time, so the wave stays continuous
    // while the frequency glides.
    double phase = 0;
    double second_phase = 0;
    // The second bound cuts off a tone that would run past the end of the mix.
    for (std::size_t i = 0; i < length && first + i < mix.size(); ++i) {
        const double progress = static_cast<double>(i) / static_cast<double>(length);
        const double hz = tone.from_hz + (tone.to_hz - tone.from_hz) * progress;
        double value = std::sin(phase);
        if (tone.with_hz > 0) value += std::sin(second_phase);
        mix[first + i] += tone.amplitude * envelope(i, length) * value;
        phase += 2 * std::numbers::pi * hz / kRate;
        second_phase += 2 * std::numbers::pi * tone.with_hz / kRate;
    }
}

void put(std::vector<std::uint8_t>& out, std::string_view tag) { out.insert(out.end(), tag.begin(), tag.end()); }

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::vector<std::uint8_t> wav_file(const std::vector<std::int16_t>& samples) {
    // An INFO list naming the software: 26 bytes between the format and the data.
    static constexpr char kSoftware[14] = "Quoralin tone";
    const auto data_bytes = static_cast<std::uint32_t>(2 * samples.size());
    std::vector<std::uint8_t> out;
    out.reserve(78 + data_bytes);
    put(out, "RIFF");
    // The RIFF size leaves out its own tag and size field: 78 header bytes less 8 is 70.
    put_u32(out, 70 + data_bytes);
    put(out, "WAVE");
    put(out, "fmt ");
    put_u32(out, 16);
    put_u16(out, 1);
    put_u16(out, 1);
    put_u32(out, kRate);
    put_u32(out, 2 * kRate);
    put_u16(out, 2);
    put_u16(out, 16);
    put(out, "LIST");
    // 4 bytes of "INFO", 4 of "ISFT", 4 of size and 14 of text make 26.
    put_u32(out, 26);
    put(out, "INFO");
    put(out, "ISFT");
    put_u32(out, sizeof kSoftware);
    out.insert(out.end(), kSoftware, kSoftware + sizeof kSoftware);
    put(out, "data");
    put_u32(out, data_bytes);
    for (std::int16_t s : samples) put_u16(out, static_cast<std::uint16_t>(s));
    return out;
}

}  // namespace

std::vector<std::uint8_t> render_ui_sound(std::string_view name) {
    for (const Sound& sound : sounds()) {
        if (sound.name != name) continue;
        std::vector<double> mix(sound.samples, 0.0);
        for (const Tone& tone : sound.tones) render_tone(mix, tone);
        std::vector<std::int16_t> samples(mix.size());
        // No clamp is needed: the tones of a sound don't overlap, and the loudest peak in the
        // table is 950.
        std::transform(mix.begin(), mix.end(), samples.begin(),
                       [](double v) { return static_cast<std::int16_t>(std::lround(v)); });
        return wav_file(samples);
    }
    return {};
}

}  // namespace quoralin::audio::tones

/*
 * Tests the WAVE writer byte by byte and the reader on files built by hand. The writer's output is
 * checked with separate little-endian readers, so a mistake shared by the writer and read_wav
 * would still show. riff() and fmt_body() build chunk sequences that the writer cannot produce,
 * such as extra chunks, stereo or a wrong order.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "quoralin/wav/wav.hpp"

using namespace quoralin::audio;

namespace {

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    // The top byte is widened to unsigned before the shift, since shifting it as an int could
    // reach the sign bit.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::string tag_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::string(reinterpret_cast<const char*>(b.data() + at), 4);
}

// A RIFF file from chunks given as (tag, body).
std::vector<std::uint8_t> riff(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& chunks) {
    // The RIFF size stays 0, which read_wav accepts because it does not look at that field.
    std::vector<std::uint8_t> out{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    for (const auto& [tag, body] : chunks) {
        out.insert(out.end(), tag.begin(), tag.end());
        // The stored size is that of the body without the pad byte added below.
        const auto n = static_cast<std::uint32_t>(body.size());
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        out.insert(out.end(), body.begin(), body.end());
        if (body.size() % 2) out.push_back(0);
    }
    return out;
}

std::vector<std::uint8_t> fmt_body(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    // Only the low byte of format, channels and bits is stored, so these must stay below 256. The
    // rate is copied in host order, which matches the file on a little-endian machine. Bytes 8 to
    // 13 stay zero; the reader does not use them.
    std::vector<std::uint8_t> f(16, 0);
    f[0] = static_cast<std::uint8_t>(format);
    f[2] = static_cast<std::uint8_t>(channels);
    std::memcpy(f.data() + 4, &rate, 4);
    f[14] = static_cast<std::uint8_t>(bits);
    return f;
}

}  // namespace

TEST(Wav, MonoHeaderAndSamples) {
    // Zero, both signs and both ends of the 16-bit range.
    const std::vector<std::int16_t> samples{0, 1, -1, 32767, -32768};
    const auto wav = write_mono16_wav(44100, samples);
    ASSERT_EQ(wav.size(), 44u + 2 * samples.size());
    EXPECT_EQ(tag_at(wav, 0), "RIFF");
    EXPECT_EQ(u32_at(wav, 4), 2 * samples.size() + 36);
    EXPECT_EQ(tag_at(wav, 8), "WAVE");
    EXPECT_EQ(tag_at(wav, 12), "fmt ");
    EXPECT_EQ(u32_at(wav, 16), 16u);
    EXPECT_EQ(u16_at(wav, 20), 1);  // PCM
    EXPECT_EQ(u16_at(wav, 22), 1);  // one channel, whatever was captured
    EXPECT_EQ(u32_at(wav, 24), 44100u);
    EXPECT_EQ(u32_at(wav, 28), 88200u);
    EXPECT_EQ(u16_at(wav, 32), 2);
    EXPECT_EQ(u16_at(wav, 34), 16);
    EXPECT_EQ(tag_at(wav, 36), "data");
    EXPECT_EQ(u32_at(wav, 40), 2 * samples.size());
    EXPECT_EQ(wav[44 + 2 * 2], 0xFF);  // -1, little-endian
    // The high byte of the last sample: -32768 is 0x8000, stored as 00 80.
    EXPECT_EQ(wav[44 + 2 * 4 + 1], 0x80);

    const auto back = read_wav(wav);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(back->channels, 1);
    EXPECT_EQ(back->rate, 44100u);
    EXPECT_EQ(back->samples, samples);
}

TEST(Wav, EmptyRecordingIsJustTheHeader) {
    const auto wav = write_mono16_wav(8000, {});
    EXPECT_EQ(wav.size(), 44u);
    EXPECT_EQ(u32_at(wav, 4), 36u);
    // A data chunk of size 0 is a valid file without samples, not an error.
    const auto back = read_wav(wav);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->samples.empty());
}

TEST(Wav, ReaderSkipsOtherChunksAndPadding) {
    // Nine bytes: four samples and one left over. FE FF is 0xFFFE, that is -2.
    const std::vector<std::uint8_t> data{0x01, 0x00, 0xFE, 0xFF, 0x10, 0x00, 0x20, 0x00, 0x7F};
    // The 26-byte chunk needs no padding, the 3-byte one gets a pad byte. A reader that forgot it
    // would look for the "data" tag one byte too early.
    const auto file = riff({{"fmt ", fmt_body(1, 2, 22050, 16)},
                            {"LIST", std::vector<std::uint8_t>(26, 'x')},
                            {"odd ", std::vector<std::uint8_t>(3, 0)},
                            {"data", data}});
    const auto audio = read_wav(file);
    ASSERT_TRUE(audio) << audio.error().full();
    EXPECT_EQ(audio->channels, 2);
    EXPECT_EQ(audio->rate, 22050u);
    // The odd last byte is no sample.
    EXPECT_EQ(audio->samples, (std::vector<std::int16_t>{1, -2, 16, 32}));
}

TEST(Wav, ReaderRefusesWhatItCannotPlay) {
    const std::vector<std::uint8_t> two_samples{1, 0, 2, 0};
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    auto truncated = riff({{"fmt ", fmt_body(1, 1, 8000, 16)}, {"data", two_samples}});
    // The data chunk still claims 4 bytes, but only 3 are left.
    truncated.resize(truncated.size() - 1);
    auto wrong_magic = riff({{"fmt ", fmt_body(1, 1, 8000, 16)}, {"data", two_samples}});
    // Byte 8 is the first letter of "WAVE".
    wrong_magic[8] = 'X';
    const std::vector<Case> cases{
        {"empty", {}},
        {"not RIFF", std::vector<std::uint8_t>(44, 0)},
        {"not WAVE", wrong_magic},
        {"data chunk past the end", truncated},
        {"float samples", riff({{"fmt ", fmt_body(3, 1, 8000, 32)}, {"data", two_samples}})},
        {"8-bit samples", riff({{"fmt ", fmt_body(1, 1, 8000, 8)}, {"data", two_samples}})},
        {"no channels", riff({{"fmt ", fmt_body(1, 0, 8000, 16)}, {"data", two_samples}})},
        {"short format", riff({{"fmt ", std::vector<std::uint8_t>(12, 1)}, {"data", two_samples}})},
        {"data before format", riff({{"data", two_samples}, {"fmt ", fmt_body(1, 1, 8000, 16)}})},
        {"no data", riff({{"fmt ", fmt_body(1, 1, 8000, 16)}})},
    };
    // Only the refusal is checked, not its message; `what` names the case that was wrongly
    // accepted.
    for (const auto& c : cases) EXPECT_FALSE(read_wav(c.bytes)) << c.what;
}

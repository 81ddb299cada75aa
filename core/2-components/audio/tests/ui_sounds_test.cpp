/*
 * Checks the built-in interface sounds and the player that starts them by name. The first tests
 * look at the WAV bytes and at direct playback, where the result is ready when the call returns.
 * The player tests work with sounds that play on in the background, so they hold the fake output
 * to keep a sound going, wait for streams to open, release the output and wait for the name to
 * become free. Stream counts on the fake then show what was really started.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "quoralin/audio/ui_sounds.hpp"
#include "quoralin/wav/wav.hpp"
#include "quoralin/audio_testing/fake_audio.hpp"

using namespace quoralin::audio;
using quoralin::testing::FakeAudioBackend;
using namespace std::chrono_literals;

namespace {

// Reads a little-endian number. The top byte is cast first because a byte promotes to int, and
// shifting 0x80 or more by 24 would not fit a signed int. There is no bounds check, so callers
// must know the size.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}
std::string tag_at(std::span<const std::uint8_t> b, std::size_t at) {
    return std::string(reinterpret_cast<const char*>(b.data() + at), 4);
}

// The second callback aborts the process, so a test that ends normally also shows the player never
// called it. The first callback holds a share of the backend, which keeps it alive for as long as
// the player keeps the callback.
UiSoundPlayer player_on(std::shared_ptr<FakeAudioBackend> backend) {
    return UiSoundPlayer([backend] { return backend; }, [] { std::abort(); });
}

// Polls for about 5 s (500 * 10 ms) and then reports the state as it is, so a stuck sound gives
// false and not a hang.
bool wait_quiet(const UiSoundPlayer& player, std::string_view name) {
    for (int i = 0; i < 500 && player.playing(name); ++i) std::this_thread::sleep_for(10ms);
    return !player.playing(name);
}

}  // namespace

TEST(UiSounds, FilesMatchTheirTable) {
    struct Row {
        const char* name;
        std::size_t file_bytes;
        std::uint32_t data_bytes;
        int duration_ms;
    };
    // Each file is 78 bytes longer than its data: 12 for the RIFF header, 24 for the format chunk,
    // 34 for the LIST chunk and 8 for the data header.
    const std::vector<Row> rows{
        {"error", 28302, 28224, 320},       {"call_end", 33152, 33074, 375},       {"call_ring", 174714, 174636, 1980},
        {"message_in", 17718, 17640, 200}, {"message_out", 15512, 15434, 175},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto wav = builtin_ui_sound(row.name);
        // Must stop the test on a mismatch, since the fixed offsets below are read unchecked.
        ASSERT_EQ(wav.size(), row.file_bytes);
        EXPECT_EQ(tag_at(wav, 0), "RIFF");
        // The RIFF size leaves out its own tag and size field, 8 bytes together.
        EXPECT_EQ(u32_at(wav, 4), row.file_bytes - 8);
        EXPECT_EQ(tag_at(wav, 12), "fmt ");
        // The INFO list of 26 bytes sits between the format and the data.
        EXPECT_EQ(tag_at(wav, 36), "LIST");
        EXPECT_EQ(u32_at(wav, 40), 26u);
        EXPECT_EQ(tag_at(wav, 44), "INFO");
        EXPECT_EQ(tag_at(wav, 70), "data");
        EXPECT_EQ(u32_at(wav, 74), row.data_bytes);

        const auto audio = read_wav(wav);
        ASSERT_TRUE(audio) << audio.error().full();
        EXPECT_EQ(audio->channels, 1);
        EXPECT_EQ(audio->rate, 44100u);
        // Rounded because the frames don't all come to whole milliseconds: 33074 bytes are 16537
        // frames, or 374.99 ms, listed as 375.
        EXPECT_EQ(static_cast<int>(std::lround(audio->samples.size() * 1000.0 / 44100)), row.duration_ms);
        int peak = 0;
        for (auto s : audio->samples) peak = std::max(peak, std::abs(int(s)));
        EXPECT_GE(peak, 530);  // soft sounds
        EXPECT_LE(peak, 1017);
        // Smooth edges: no click at either end.
        EXPECT_LT(std::abs(audio->samples.front()), 50);
        EXPECT_LT(std::abs(audio->samples.back()), 50);
    }
}

TEST(UiSounds, OnlyTheExactNames) {
    auto backend = std::make_shared<FakeAudioBackend>();
    auto player = player_on(backend);
    for (const char* name : {"Message_in", "", " message_in", "message_in ", "ring", "MESSAGE_OUT"}) {
        EXPECT_TRUE(builtin_ui_sound(name).empty()) << name;
        EXPECT_FALSE(player.play(name)) << name;
    }
    // A refused name must not even open a stream.
    EXPECT_EQ(backend->playback_streams_opened(), 0);
}

TEST(UiSounds, PlaysTheSamplesUnchanged) {
    FakeAudioBackend backend;
    const auto wav = builtin_ui_sound("message_out");
    ASSERT_TRUE(play_wav_sound(backend, wav));
    const auto audio = read_wav(wav);
    EXPECT_EQ(backend.played(), audio->samples);
    EXPECT_EQ(backend.last_playback_format(), (AudioFormat{1, 44100}));
    // The stream is already closed when the call returns, so a direct play leaves nothing open.
    EXPECT_EQ(backend.playback_streams_open(), 0);
}

TEST(UiSounds, PlaybackFailures) {
    FakeAudioBackend none;
    none.set_no_output(true);
    const auto no_output = play_wav_sound(none, builtin_ui_sound("error"));
    ASSERT_FALSE(no_output);
    EXPECT_EQ(play_failure_text(no_output.error()), "Устройство воспроизведения недоступно");

    FakeAudioBackend backend;
    // No RIFF tag anywhere, so decoding fails; the count below shows that this happens before any
    // stream is opened.
    const std::vector<std::uint8_t> junk(100, 7);
    const auto bad = play_wav_sound(backend, junk);
    ASSERT_FALSE(bad);
    EXPECT_EQ(play_failure_text(bad.error()), "Не удалось декодировать голосовое");
    EXPECT_EQ(backend.playback_streams_opened(), 0);
}

TEST(UiSounds, OneSoundPerNameAtATime) {
    auto backend = std::make_shared<FakeAudioBackend>();
    // Holding the output keeps the first sound playing through the whole loop. Without it the
    // sound could end midway and a later call would rightly start it again.
    backend->hold_playback();
    auto player = player_on(backend);

    // A sync pass announcing a hundred messages: every call returns at once, one stream opens.
    int started = 0;
    for (int i = 0; i < 100; ++i) started += player.play("message_in") ? 1 : 0;
    EXPECT_EQ(started, 1);
    // The stream is opened on another thread, so a successful play does not mean it is open yet.
    ASSERT_TRUE(backend->wait_playback_opened(1, 5s));
    EXPECT_TRUE(player.playing("message_in"));

    // Another name still plays alongside.
    EXPECT_TRUE(player.play("message_out"));
    ASSERT_TRUE(backend->wait_playback_opened(2, 5s));
    EXPECT_EQ(backend->playback_streams_open(), 2);
    EXPECT_FALSE(player.play("message_in"));

    backend->release_playback();
    ASSERT_TRUE(wait_quiet(player, "message_in"));
    ASSERT_TRUE(wait_quiet(player, "message_out"));
    // Still two in total: the refused calls opened nothing, not even after the release.
    EXPECT_EQ(backend->playback_streams_opened(), 2);

    // Once it has played out, the same name plays again.
    EXPECT_TRUE(player.play("message_in"));
    ASSERT_TRUE(backend->wait_playback_opened(3, 5s));
    ASSERT_TRUE(wait_quiet(player, "message_in"));
}

// With no output, play still answers true, because the failure comes up after it has returned. The
// name must be given back on that path too, or the second play would be refused for good.
TEST(UiSounds, NoOutputStillReturnsAtOnceAndFreesTheName) {
    auto backend = std::make_shared<FakeAudioBackend>();
    backend->set_no_output(true);
    auto player = player_on(backend);
    EXPECT_TRUE(player.play("call_ring"));
    ASSERT_TRUE(wait_quiet(player, "call_ring"));
    EXPECT_EQ(backend->playback_streams_opened(), 0);
    EXPECT_TRUE(player.play("call_ring"));
    ASSERT_TRUE(wait_quiet(player, "call_ring"));
}

TEST(UiSounds, StoppedPlayerStartsNothingAndWaitsForWhatPlays) {
    auto backend = std::make_shared<FakeAudioBackend>();
    backend->hold_playback();
    auto player = player_on(backend);
    EXPECT_TRUE(player.wait_idle(0ms));
    ASSERT_TRUE(player.play("call_ring"));
    // Counted from the call on, before its thread has opened anything.
    EXPECT_FALSE(player.wait_idle(0ms));
    ASSERT_TRUE(backend->wait_playback_opened(1, 5s));

    player.stop();
    EXPECT_FALSE(player.play("message_in"));
    // Stopping does not cut off a sound that has begun; it bars new ones, and the wait runs out
    // while the output is held.
    EXPECT_FALSE(player.wait_idle(50ms));  // the held sound plays on
    backend->release_playback();
    EXPECT_TRUE(player.wait_idle(5s));
    EXPECT_FALSE(player.playing("call_ring"));
    // The name is free by now, so this refusal comes from the stop and not from a sound still
    // playing.
    EXPECT_FALSE(player.play("call_ring"));
    EXPECT_EQ(backend->playback_streams_opened(), 1);
}

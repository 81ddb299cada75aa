// The voice-note player on a fake output: what reaches the stream, a stream that fails in the
// middle, no output at all, playback speed and a pause while the end is still playing.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <numbers>
#include <thread>

#include "quoralin/audio/voice_player.hpp"
#include "quoralin/audio_testing/fake_audio.hpp"
#include "quoralin/audio_testing/signal_measure.hpp"
#include "quoralin/wav/wav.hpp"

using namespace quoralin::audio;
using quoralin::testing::FakeAudioBackend;
using namespace std::chrono_literals;

namespace {

// Mono frames per second for every note here, so 16 frames make one millisecond.
constexpr std::uint32_t kRate = 16000;

std::vector<std::int16_t> tone(double hz, std::size_t frames, double amplitude = 12000) {
    std::vector<std::int16_t> out(frames);
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
    return out;
}

// Waits until the player has stopped by itself.
VoiceStatus played_out(const VoicePlayer& player) {
    for (int i = 0; i < 500 && player.status().state == VoiceState::playing; ++i) std::this_thread::sleep_for(10ms);
    return player.status();
}

}  // namespace

TEST(VoicePlayer, PlaysTheNoteUnchangedAndGoesOnAfterAStreamFails) {
    // Distinct samples, so a lost or doubled piece shows.
    std::vector<std::int16_t> note(kRate);
    // With 16000 samples the modulo never wraps, so every value is unique and also fits in 16
    // bits.
    for (std::size_t i = 0; i < note.size(); ++i) note[i] = static_cast<std::int16_t>(i % 20000);
    // Failure before the first sample, in the middle and with a single sample left: 0, 8000 and
    // 15999.
    for (const std::size_t fail_at : {std::size_t{0}, note.size() / 2, note.size() - 1}) {
        SCOPED_TRACE(fail_at);
        auto device = std::make_shared<FakeAudioBackend>();
        device->fail_write_after(fail_at);
        VoicePlayer player;
        ASSERT_TRUE(player.load(write_mono16_wav(kRate, note)));
        EXPECT_EQ(player.status().duration, 1000ms);
        player.play(device);
        const VoiceStatus end = played_out(player);
        EXPECT_EQ(end.state, VoiceState::stopped);
        EXPECT_FALSE(end.failure);
        EXPECT_EQ(end.position, 0ms);
        // Equality across both streams means the second one took over at exactly the sample where
        // the first failed.
        EXPECT_EQ(device->played(), note);
        // One stream that failed and one that replaced it.
        EXPECT_EQ(device->playback_streams_opened(), 2);
        EXPECT_EQ(device->last_playback_format(), (AudioFormat{1, kRate}));
    }
}

TEST(VoicePlayer, NothingToPlayOnOrNothingToPlay) {
    auto device = std::make_shared<FakeAudioBackend>();
    device->set_no_output(true);
    VoicePlayer player;
    ASSERT_TRUE(player.load(write_mono16_wav(kRate, tone(440, kRate))));
    player.play(device);
    const VoiceStatus end = played_out(player);
    EXPECT_EQ(end.state, VoiceState::stopped);
    EXPECT_EQ(end.failure, PlayFailure::no_output);
    EXPECT_EQ(end.position, 0ms);

    // The output is back: the next play is heard and the failure is gone.
    device->set_no_output(false);
    player.play(device);
    EXPECT_FALSE(played_out(player).failure);
    EXPECT_EQ(device->played().size(), std::size_t{kRate});

    // Begins like a WAV file but ends after 7 bytes, before the header is complete.
    const std::vector<std::uint8_t> junk{'R', 'I', 'F', 'F', 1, 2, 3};
    EXPECT_EQ(player.load(junk).error(), PlayFailure::bad_wav);
    EXPECT_EQ(player.status().failure, PlayFailure::bad_wav);
    // After a failed load, play has nothing to start and the player stays stopped.
    player.play(device);
    EXPECT_EQ(player.status().state, VoiceState::stopped);
}

TEST(VoicePlayer, FasterKeepsThePitchAndVolumeScales) {
    struct Case {
        double speed;
        double volume;
    };
    for (const Case c : {Case{1.5, 1.0}, Case{2.0, 1.0}, Case{1.0, 0.5}}) {
        SCOPED_TRACE(c.speed);
        auto device = std::make_shared<FakeAudioBackend>();
        const std::vector<std::int16_t> note = tone(440, kRate * 2);
        VoicePlayer player;
        ASSERT_TRUE(player.load(write_mono16_wav(kRate, note)));
        player.set_speed(c.speed);
        player.set_volume(c.volume);
        player.play(device);
        played_out(player);
        const std::vector<std::int16_t> out = device->played();
        // At speed 1.5 the 32000 frames should shrink to about 21333, give or take 960, which is
        // 3% of the original length.
        EXPECT_NEAR(static_cast<double>(out.size()), static_cast<double>(note.size()) / c.speed, note.size() * 0.03);
        using quoralin::testing::tone_power;
        const double at_pitch = tone_power(out, kRate, 440);
        // Power grows with the square of the amplitude, hence the root: at volume 0.5 the power
        // ratio is 0.25 and the result 0.5.
        EXPECT_NEAR(std::sqrt(at_pitch / tone_power(note, kRate, 440)), c.volume, 0.05);
        // Merely playing the samples faster would move the tone to 660 or 880 Hz, so there must be
        // under a hundredth of the power there. At speed 1.0 that frequency would be the tone
        // itself, so 880 Hz is checked instead.
        EXPECT_LT(tone_power(out, kRate, 440 * c.speed * (c.speed == 1.0 ? 2 : 1)), at_pitch / 100);
    }
}

TEST(VoicePlayer, PlaysFromWhereItWasSet) {
    std::vector<std::int16_t> note(kRate);
    for (std::size_t i = 0; i < note.size(); ++i) note[i] = static_cast<std::int16_t>(i % 20000);
    auto device = std::make_shared<FakeAudioBackend>();
    VoicePlayer player;
    ASSERT_TRUE(player.load(write_mono16_wav(kRate, note)));
    player.seek(750ms);
    EXPECT_EQ(player.status().position, 750ms);
    player.play(device);
    played_out(player);
    // 750 ms is frame 12000, so the last 4000 frames are heard.
    EXPECT_EQ(device->played(), std::vector<std::int16_t>(note.begin() + kRate * 3 / 4, note.end()));
    // Past the end is the end: the next play is from the start again.
    player.seek(5s);
    player.play(device);
    played_out(player);
    // The fake keeps adding to what it has played: 4000 frames from the first play and 16000 from
    // the second.
    EXPECT_EQ(device->played().size(), kRate / 4 + kRate);
}

TEST(VoicePlayer, APauseWhileTheEndPlaysStopsThereAtOnce) {
    std::vector<std::int16_t> note(kRate * 20);
    for (std::size_t i = 0; i < note.size(); ++i) note[i] = static_cast<std::int16_t>(i % 20000);
    auto device = std::make_shared<FakeAudioBackend>();
    // The output holds the last half of the note and would drain only when released.
    device->hold_playback();
    // The position leaves out what is still queued: 320000 frames written less 160000 queued is
    // 160000, the 10 s expected below.
    device->set_queued_frames(kRate * 10);
    VoicePlayer player;
    ASSERT_TRUE(player.load(write_mono16_wav(kRate, note)));
    player.play(device);
    // Once the whole note is written, the pause has to act during the drain and not between two
    // writes.
    ASSERT_TRUE(device->wait_played(note.size(), 5s));

    // Run on its own thread so that a pause stuck behind the drain shows as a failed check and
    // does not hang the test.
    auto paused = std::async(std::launch::async, [&] { player.pause(); });
    const bool returned = paused.wait_for(5s) == std::future_status::ready;
    // Released before the wait below, which could otherwise block forever if the pause depends on
    // the drain. The result was taken beforehand, so the release cannot hide a late return.
    device->release_playback();
    paused.wait();
    EXPECT_TRUE(returned);
    const VoiceStatus at = player.status();
    EXPECT_EQ(at.state, VoiceState::paused);
    EXPECT_EQ(at.position, 10s);

    // Played on, what the output had not played yet is heard and the note ends.
    device->set_queued_frames(0);
    player.play(device);
    EXPECT_EQ(played_out(player).state, VoiceState::stopped);
    const std::vector<std::int16_t> out = device->played();
    // Stops here on a wrong size, which keeps the comparison below in bounds. The size matters in
    // itself too: the values repeat every 20000 samples, so content alone would not reveal a
    // resume point that is off by a multiple of that.
    ASSERT_EQ(out.size(), note.size() + note.size() / 2);
    EXPECT_TRUE(std::equal(out.begin() + static_cast<std::ptrdiff_t>(note.size()), out.end(),
                           note.begin() + static_cast<std::ptrdiff_t>(note.size() / 2)));
}

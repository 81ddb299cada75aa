#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quoralin/audio/voice_recorder.hpp"
#include "quoralin/wav/wav.hpp"
#include "quoralin/audio_testing/fake_audio.hpp"

using namespace quoralin::audio;
using quoralin::testing::FakeAudioBackend;
using quoralin::testing::FakeCapture;
using quoralin::testing::FakeInputFault;
using namespace std::chrono_literals;

namespace {

// A clock that reads `start` when the capture begins and `start + wall` every time after.
RecorderOptions wall_time(std::chrono::nanoseconds wall) {
    auto calls = std::make_shared<int>(0);
    RecorderOptions options;
    options.clock = [calls, wall] {
        const auto start = std::chrono::steady_clock::time_point(100s);
        return (*calls)++ == 0 ? start : start + wall;
    };
    return options;
}

FakeCapture frames(std::uint16_t channels, std::uint32_t rate, std::vector<float> frame, std::size_t count) {
    FakeCapture c;
    c.format = {channels, rate};
    for (std::size_t i = 0; i < count; ++i) c.samples.insert(c.samples.end(), frame.begin(), frame.end());
    return c;
}

std::vector<std::int16_t> samples_of(const RecordedVoiceNote& note) {
    const auto audio = read_wav(note.wav);
    EXPECT_TRUE(audio);
    EXPECT_EQ(audio->channels, 1);
    return audio ? audio->samples : std::vector<std::int16_t>{};
}

// A 1 kHz mono capture of `total` half-scale samples, read 100 at a time, released while the
// read that brings sample 1200 is under way; `unread` is what the stream says it holds unread.
quoralin::Result<RecordedVoiceNote, RecordFailure> released_at_1200(std::size_t total, std::size_t unread = 0) {
    FakeAudioBackend backend;
    auto capture = frames(1, 1000, {0.5f}, total);
    capture.max_read = 100;
    capture.unread_frames = unread;
    std::atomic<bool> active{true};
    capture.before_read = [&active](std::uint64_t delivered) {
        if (delivered == 1200) active.store(false);
    };
    backend.set_capture(capture);
    return record_voice_note(backend, active, wall_time(2s));
}

}  // namespace

TEST(VoiceRecorder, ChannelsAreAveragedClampedAndTruncated) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> frame;
        std::int16_t sample;
    };
    const std::vector<Case> cases{
        {{0.5f, -0.5f}, 0},
        {{1.0f, 1.0f}, 32767},
        {{-1.0f, -1.0f}, -32767},  // never -32768
        {{3.0f, 1.0f}, 32767},     // the mean is clamped before scaling
        {{-4.0f, -2.0f}, -32767},
        {{0.25f, 0.25f}, 8191},    // 8191.75 truncates toward zero
        {{-0.25f, -0.25f}, -8191},
        {{nan, 0.5f}, 0},
    };
    for (const auto& c : cases) {
        FakeAudioBackend backend;
        backend.set_capture(frames(2, 1000, c.frame, 1000));
        std::atomic<bool> active{true};
        const auto note = record_voice_note(backend, active, wall_time(1s));
        ASSERT_TRUE(note) << c.frame[0] << "," << c.frame[1];
        const auto samples = samples_of(*note);
        ASSERT_EQ(samples.size(), 1000u);
        EXPECT_EQ(samples.front(), c.sample) << c.frame[0] << "," << c.frame[1];
        EXPECT_EQ(samples.back(), c.sample);
    }
}

TEST(VoiceRecorder, KeepsTheDevicesOwnRate) {
    FakeAudioBackend backend;
    backend.set_capture(frames(2, 44100, {0.1f, 0.1f}, 44100));
    std::atomic<bool> active{true};
    const auto note = record_voice_note(backend, active, wall_time(1s));
    ASSERT_TRUE(note);
    EXPECT_EQ(note->duration_ms, 1000u);
    const auto audio = read_wav(note->wav);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->rate, 44100u);
    EXPECT_EQ(audio->channels, 1);
    EXPECT_EQ(note->wav.size(), 44u + 2 * 44100);
    EXPECT_FALSE(note->reached_size_limit);
}

TEST(VoiceRecorder, LengthAndWallTimeRules) {
    struct Case {
        const char* what;
        std::size_t frames;  // at 1000 Hz: one per millisecond
        std::chrono::nanoseconds wall;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"0.95 s of audio however long it took", 950, 10s, false},
        {"1000 ms of audio over 0.9 s", 1000, 900ms, true},
        {"1000 ms of audio over just under 0.9 s", 1000, 899ms, false},
        {"999 ms of audio", 999, 2s, false},
    };
    for (const auto& c : cases) {
        FakeAudioBackend backend;
        backend.set_capture(frames(1, 1000, {0.2f}, c.frames));
        std::atomic<bool> active{true};
        const auto note = record_voice_note(backend, active, wall_time(c.wall));
        EXPECT_EQ(note.has_value(), c.accepted) << c.what;
        if (!note) EXPECT_EQ(record_failure_text(note.error()), "Голосовое слишком короткое") << c.what;
        else EXPECT_EQ(note->duration_ms, 1000u) << c.what;
    }
}

TEST(VoiceRecorder, StreamEndingInsideAFrameDropsThatFrame) {
    FakeAudioBackend backend;
    auto capture = frames(2, 1000, {0.5f, 0.5f}, 1200);
    capture.samples.push_back(0.9f);  // half a frame
    capture.max_read = 7;             // reads that split frames too
    backend.set_capture(capture);
    std::atomic<bool> active{true};
    const auto note = record_voice_note(backend, active, wall_time(2s));
    ASSERT_TRUE(note);
    EXPECT_EQ(note->wav.size(), 44u + 2 * 1200);
    const auto samples = samples_of(*note);
    EXPECT_EQ(samples.size(), 1200u);
    EXPECT_EQ(samples.back(), 16383);
}

TEST(VoiceRecorder, FlagIsReadBetweenFramesOnly) {
    // At 1 Hz one frame is a whole second: with the flag already clear, that first frame is
    // still taken.
    {
        FakeAudioBackend backend;
        backend.set_capture(frames(1, 1, {0.5f}, 10));
        std::atomic<bool> active{false};
        const auto note = record_voice_note(backend, active, wall_time(1s));
        ASSERT_TRUE(note);
        EXPECT_EQ(note->duration_ms, 1000u);
        EXPECT_EQ(note->wav.size(), 46u);
    }
    // Cleared during a read: the capture ends after the frame being read; what that read
    // brought beyond it is not kept.
    {
        const auto note = released_at_1200(5000);
        ASSERT_TRUE(note);
        EXPECT_EQ(note->duration_ms, 1201u);
    }
}

// Audio captured before the release that a busy recorder had not read yet belongs to the note;
// a stream claiming more than a second behind is believed for one second only.
TEST(VoiceRecorder, ReleaseKeepsWhatWasCapturedButNotRead) {
    struct Case {
        std::size_t unread;
        std::size_t total;  // samples the stream has
        std::uint32_t duration_ms;
    };
    for (const Case& c : {Case{0, 5000, 1201}, Case{300, 5000, 1501}, Case{4000, 5000, 2201}, Case{4000, 1800, 1800}}) {
        SCOPED_TRACE(c.unread);
        const auto note = released_at_1200(c.total, c.unread);
        ASSERT_TRUE(note);
        EXPECT_EQ(note->duration_ms, c.duration_ms);
        EXPECT_EQ(note->wav.size(), 44u + 2 * c.duration_ms);
    }
}

TEST(VoiceRecorder, DeviceFailuresInOrder) {
    struct Case {
        FakeInputFault fault;
        const char* text;
    };
    const std::vector<Case> cases{
        {FakeInputFault::no_input, "Микрофон не найден"},
        {FakeInputFault::no_format, "Не удалось получить конфигурацию микрофона"},
        {FakeInputFault::open_fails, "Не удалось открыть микрофон"},
    };
    for (const auto& c : cases) {
        FakeAudioBackend backend;
        backend.set_capture(frames(1, 1000, {0.1f}, 2000));
        backend.set_input_fault(c.fault);
        std::atomic<bool> active{true};
        const auto note = record_voice_note(backend, active, wall_time(2s));
        ASSERT_FALSE(note);
        EXPECT_EQ(record_failure_text(note.error()), c.text);
    }
    // A device reporting no channels or no rate has no usable format.
    FakeAudioBackend backend;
    backend.set_capture(frames(0, 1000, {}, 0));
    std::atomic<bool> active{true};
    const auto note = record_voice_note(backend, active, wall_time(2s));
    ASSERT_FALSE(note);
    EXPECT_EQ(note.error(), RecordFailure::no_format);
}

TEST(VoiceRecorder, EndsByItselfAtTheSizeLimit) {
    FakeAudioBackend backend;
    FakeCapture capture;
    capture.format = {1, 48000};
    capture.samples = {0.25f, -0.25f, 0.5f};
    capture.repeat = true;
    capture.max_read = 4800;
    backend.set_capture(capture);
    std::atomic<bool> active{true};  // nobody releases
    const auto note = record_voice_note(backend, active, wall_time(300s));
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->reached_size_limit);
    EXPECT_EQ(note->wav.size(), kMaxVoiceWavBytes);
    EXPECT_EQ(note->duration_ms, (kMaxVoiceWavBytes - 44) / 2 * 1000 / 48000);
    EXPECT_TRUE(read_wav(note->wav));
}

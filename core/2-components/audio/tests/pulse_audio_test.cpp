#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "quoralin/audio/pulse_audio.hpp"
#include "quoralin/audio/ui_sounds.hpp"
#include "quoralin/audio/voice_recorder.hpp"
#include "quoralin/wav/wav.hpp"
#include "quoralin/audio_testing/pulse_gtest.hpp"
#include "quoralin/audio_testing/signal_measure.hpp"

using namespace quoralin::audio;
using namespace quoralin::testing;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<AudioBackend> backend_for(const PulseDaemon& daemon) {
    PulseOptions options;
    options.server = daemon.server();
    return make_pulse_backend(options);
}

}  // namespace

TEST(PulseAudio, InputFormatComesFromTheServer) {
    for (std::uint32_t rate : {44100u, 32000u}) {
        PulseDaemonOptions options;
        options.source_rate = rate;
        QUORALIN_START_PULSE(daemon, options);
        auto input = backend_for(daemon)->default_input();
        ASSERT_TRUE(input) << input.error().full();
        const auto format = (*input)->default_format();
        ASSERT_TRUE(format) << format.error().full();
        EXPECT_EQ(format->rate, rate);
        EXPECT_EQ(format->channels, 1);
    }
}

TEST(PulseAudio, OutputsListTheDefaultFirst) {
    QUORALIN_START_PULSE(daemon, PulseDaemonOptions{});
    auto outputs = backend_for(daemon)->output_devices();
    ASSERT_TRUE(outputs) << outputs.error().full();
    ASSERT_EQ(outputs->size(), 1u);
    EXPECT_EQ(outputs->front()->name(), daemon.sink_name());
}

TEST(PulseAudio, RecordsTheDefaultInput) {
    for (std::uint16_t channels : {1, 2}) {
        SCOPED_TRACE(channels);
        PulseDaemonOptions options;
        options.source_channels = channels;
        QUORALIN_START_PULSE(daemon, options);
        auto backend = backend_for(daemon);
        std::atomic<bool> active{true};
        // Three seconds from the recorder's own start (its first look at the clock, once the
        // capture is open), however long opening it took.
        std::promise<std::chrono::steady_clock::time_point> started;
        std::atomic<bool> told{false};
        RecorderOptions recorder;
        recorder.clock = [&] {
            const auto now = std::chrono::steady_clock::now();
            if (!told.exchange(true)) started.set_value(now);
            return now;
        };
        std::chrono::steady_clock::time_point began, released;
        std::chrono::milliseconds behind{0};
        std::thread release([&, begun = started.get_future()]() mutable {
            if (begun.wait_for(10s) == std::future_status::ready) {
                began = begun.get();
                std::this_thread::sleep_until(began + 3000ms);
            }
            active.store(false);
            released = std::chrono::steady_clock::now();
            behind = daemon.input_lag();
        });
        const auto note = record_voice_note(*backend, active, recorder);
        release.join();
        ASSERT_TRUE(told.load()) << "the recorder never started";
        ASSERT_TRUE(note) << record_failure_text(note.error());
        const auto audio = read_wav(note->wav);
        ASSERT_TRUE(audio);
        EXPECT_EQ(audio->rate, 44100u);
        EXPECT_EQ(audio->channels, 1);  // channels are averaged into one
        // The source runs in real time and loses nothing, so the note is as long as the hold. A
        // loaded machine may wake the releasing thread late, so the hold is what it really was,
        // and may keep the daemon from reading the input in time: what it had not read by the
        // release may be missing from the note.
        const auto held = std::chrono::duration<double, std::milli>(released - began).count();
        const auto unread = std::chrono::duration<double, std::milli>(behind).count();
        EXPECT_LE(note->duration_ms, held + 100.0);
        EXPECT_GE(note->duration_ms + 100.0, held - unread) << "the daemon was " << unread << " ms behind";
        EXPECT_EQ(note->duration_ms, audio->samples.size() * 1000 / 44100);
        // Half scale on every channel stays half scale.
        EXPECT_NEAR(rms(audio->samples), 0.5 / std::sqrt(2.0), 0.03);
        EXPECT_GT(tone_power(audio->samples, 44100, 440), 50 * tone_power(audio->samples, 44100, 1000));
    }
}

// What a test says into the input replaces the silence there and reaches a recording whole.
TEST(PulseAudio, SpokenSamplesReachTheRecording) {
    PulseDaemonOptions options;
    options.source_frequency = 0;
    QUORALIN_START_PULSE(daemon, options);
    auto backend = backend_for(daemon);
    std::atomic<bool> active{true};
    std::vector<std::int16_t> spoken(44100);  // one second of 1 kHz
    for (std::size_t i = 0; i < spoken.size(); ++i)
        spoken[i] = static_cast<std::int16_t>(12000 * std::sin(2 * 3.14159265358979 * 1000 * double(i) / 44100));
    std::thread speaker([&] {
        std::this_thread::sleep_for(300ms);
        const auto left = daemon.say(spoken);
        std::this_thread::sleep_for(left + 800ms);
        active.store(false);
    });
    const auto note = record_voice_note(*backend, active);
    speaker.join();
    ASSERT_TRUE(note) << record_failure_text(note.error());
    const auto audio = read_wav(note->wav);
    ASSERT_TRUE(audio);
    // The second of tone is there, in one piece, with silence around it.
    std::size_t loud = 0;
    for (auto v : audio->samples) loud += std::abs(v) > 3000;
    EXPECT_GT(loud, 44100u / 2);
    EXPECT_LT(loud, 44100u);
    EXPECT_GT(tone_power(audio->samples, 44100, 1000), 50 * tone_power(audio->samples, 44100, 440));
    EXPECT_EQ(audio->samples.front(), 0);
    EXPECT_EQ(audio->samples.back(), 0);
}

TEST(PulseAudio, SoundReachesTheSink) {
    QUORALIN_START_PULSE(daemon, PulseDaemonOptions{});
    SourceRecorder monitor(daemon.server(), daemon.monitor_name(), 48000);
    ASSERT_TRUE(monitor.wait_started(5s)) << monitor.error();
    auto backend = backend_for(daemon);
    const auto played = play_wav_sound(*backend, builtin_ui_sound("call_end"));
    ASSERT_TRUE(played) << play_failure_text(played.error());
    std::this_thread::sleep_for(100ms);
    const auto heard = monitor.stop();
    ASSERT_FALSE(heard.empty());
    // The three tones of the call-end sound, at their soft level (about 900 of 32767).
    EXPECT_GT(peak(heard), 0.015f);
    EXPECT_LT(peak(heard), 0.05f);
    const double tone = tone_power(heard, 48000, 520);
    EXPECT_GT(tone, 10 * tone_power(heard, 48000, 1500));
}

TEST(PulseAudio, NoServerMeansNoDevice) {
    PulseOptions options;
    options.server = "unix:/nonexistent/quoralin-no-server";
    options.request_timeout = 2000ms;
    auto backend = make_pulse_backend(options);
    EXPECT_FALSE(backend->default_input());
    EXPECT_FALSE(backend->output_devices());
    const auto played = play_wav_sound(*backend, builtin_ui_sound("error"));
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error(), PlayFailure::no_output);
    std::atomic<bool> active{true};
    const auto note = record_voice_note(*backend, active);
    ASSERT_FALSE(note);
    EXPECT_EQ(record_failure_text(note.error()), "Микрофон не найден");
}

TEST(PulseAudio, SecondDaemonsAreIndependent) {
    PulseDaemonOptions a_options;
    a_options.source_rate = 22050;
    QUORALIN_START_PULSE(a, a_options);
    QUORALIN_START_PULSE(b, PulseDaemonOptions{});
    EXPECT_NE(a.server(), b.server());
    auto a_input = backend_for(a)->default_input();
    auto b_input = backend_for(b)->default_input();
    ASSERT_TRUE(a_input && b_input);
    EXPECT_EQ((*a_input)->default_format()->rate, 22050u);
    EXPECT_EQ((*b_input)->default_format()->rate, 44100u);
}

// The back-end keeps one connection for its device questions; one the server has dropped is
// replaced at the next question, which still gets its answer.
TEST(PulseAudio, ADroppedConnectionIsReplaced) {
    QUORALIN_START_PULSE(daemon, PulseDaemonOptions{});
    auto backend = backend_for(daemon);
    ASSERT_TRUE(backend->default_input());
    ASSERT_TRUE(daemon.drop_clients());
    auto input = backend->default_input();
    ASSERT_TRUE(input) << input.error().full();
    const auto format = (*input)->default_format();
    ASSERT_TRUE(format) << format.error().full();
    EXPECT_EQ(format->rate, 44100u);
    EXPECT_TRUE(backend->output_devices());
}

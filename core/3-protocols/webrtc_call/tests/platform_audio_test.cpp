/*
 * Tests the adapter that presents the platform audio backend as the call's devices, with a fake
 * backend in place of real hardware. Input must pass on the device's format and samples untouched,
 * while output must turn any buffer into mono at 48 kHz. The last test runs the real capture and
 * playback thread functions over the adapter, so that a missing device leads to the right log line
 * and ends the call.
 */
#include <gtest/gtest.h>

#include <thread>

#include "quoralin/audio_testing/fake_audio.hpp"
#include "quoralin/webrtc_call/audio_capture.hpp"
#include "quoralin/webrtc_call/audio_playback.hpp"
#include "quoralin/webrtc_call/platform_audio.hpp"

namespace quoralin::webrtc_call {
namespace {

using namespace std::chrono_literals;
using quoralin::testing::FakeAudioBackend;
using quoralin::testing::FakeCapture;
using quoralin::testing::FakeInputFault;

// Polls every millisecond until the condition holds, for results that arrive from another thread.
// The condition is checked before the clock, so it is tried at least once whatever the limit is.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(PlatformAudio, MicrophoneGivesTheDevicesOwnFormatSampleBySample) {
    auto backend = std::make_shared<FakeAudioBackend>();
    FakeCapture capture;
    // The backend's format lists channels first and then the rate, the reverse of the call's
    // InputConfig.
    capture.format = {2, 44100};
    // Every value is different, so a lost, repeated or swapped sample shows up at its own index.
    for (int i = 0; i < 1000; ++i) capture.samples.push_back(static_cast<float>(i) / 1000);
    // 1000 is not a multiple of 333, so the last read also comes up short.
    capture.max_read = 333;  // reads that do not line up with anything
    backend->set_capture(capture);
    auto devices = make_call_audio_devices(backend);
    auto input = devices->default_input_device();
    ASSERT_TRUE(input);
    auto config = (*input)->default_input_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->sample_rate, 44100u);
    EXPECT_EQ(config->channels, 2);
    auto stream = (*input)->open_input(*config);
    ASSERT_TRUE(stream);
    // Samples come one by one and still interleaved; mixing to mono is left to the capture worker.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ((*stream)->next_sample(), static_cast<float>(i) / 1000) << i;
    EXPECT_EQ((*stream)->next_sample(), std::nullopt);  // the stream has ended
}

TEST(PlatformAudio, PlayerWritesMonoAtTheOpusRate) {
    auto backend = std::make_shared<FakeAudioBackend>();
    auto devices = make_call_audio_devices(backend);
    auto output = devices->open_default_output();
    ASSERT_TRUE(output);
    {
        // The inner scope destroys the player before the count of open streams is checked below.
        auto player = (*output)->create_player();
        player->append(1, 48000, std::vector<float>(960, 0.5f));
        // Stereo at 24 kHz comes out averaged and at twice as many frames.
        std::vector<float> stereo;
        // 240 frames at 24 kHz last 10 ms, which is 480 frames at 48 kHz. Each frame averages (1.0
        // + 0.0) / 2 = 0.5, the same level as the mono buffer.
        for (int i = 0; i < 240; ++i) stereo.insert(stereo.end(), {1.0f, 0.0f});
        player->append(2, 24000, stereo);
        // Waits for both: all 1440 samples at the backend, and the player reporting that it holds
        // no buffer.
        ASSERT_TRUE(wait_for([&] { return backend->played().size() == 960 + 480 && player->buffers_held() == 0; }));
    }
    // The second buffer came as stereo at 24 kHz, yet the backend still sees mono at 48 kHz, so
    // conversion happens before it.
    EXPECT_EQ(backend->last_playback_format(), (audio::AudioFormat{1, 48000}));
    const auto played = backend->played();
    // Here 0.5 becomes 16384, whereas the capture side's mono_value truncates it to 16383. The
    // first sample comes from the mono buffer and the last from the converted stereo one.
    EXPECT_EQ(played.front(), 16384);
    EXPECT_EQ(played.back(), 16384);
    EXPECT_EQ(backend->playback_streams_open(), 0);  // released with the player
}

TEST(PlatformAudio, MissingDevicesEndTheCallWithTheirLines) {
    const struct {
        FakeInputFault input;
        bool no_output;
        bool capture;  // else playback
        const char* line;
    } cases[] = {
        {FakeInputFault::no_input, false, true, "WebRTC capture stopped: Микрофон не найден"},
        {FakeInputFault::no_format, false, true, "WebRTC capture stopped: Не удалось получить конфигурацию микрофона"},
        {FakeInputFault::open_fails, false, true, "WebRTC capture stopped: Не удалось открыть микрофон"},
        {FakeInputFault::none, true, false, "WebRTC playback stopped: Устройство воспроизведения недоступно"},
    };
    for (const auto& c : cases) {
        auto backend = std::make_shared<FakeAudioBackend>();
        backend->set_input_fault(c.input);
        backend->set_no_output(c.no_output);
        // A single flag serves as both flag arguments of the thread functions, and it must be
        // cleared at the end.
        auto running = make_flag(true);
        std::vector<std::string> log;
        CallLog to_log = [&](std::string_view line) { log.emplace_back(line); };
        // Only the end that the worker under test needs is moved into it; the other stays here
        // until the case is over.
        auto [tx, rx] = make_channel<std::vector<std::uint8_t>>(4);
        if (c.capture) {
            capture_thread_main(running, make_flag(false), std::move(tx), running, make_call_audio_devices(backend), to_log);
        } else {
            playback_thread_main(running, make_flag(false), std::move(rx), running, make_call_audio_devices(backend), to_log);
        }
        EXPECT_EQ(log, std::vector<std::string>{c.line});
        EXPECT_FALSE(running->load());
    }
}

}  // namespace
}  // namespace quoralin::webrtc_call

/*
 * Checks the call's capture and playback threads against PulseAudio, once with a daemon started
 * for the test and once with no server to reach. With a server, sound goes from the default input
 * through the capture thread and a channel to peer A's sender coroutine, then from peer B's track
 * reader through a second channel to the playback thread, the null sink and the recorder on its
 * monitor. The threads share a running flag, which the test clears before it joins them. Without a
 * server, both thread functions run directly on the test's thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/detached.hpp>

#include "peer_support.hpp"
#include "quoralin/audio/pulse_audio.hpp"
#include "quoralin/audio_testing/pulse_gtest.hpp"
#include "quoralin/audio_testing/signal_measure.hpp"
#include "quoralin/webrtc_call/audio_capture.hpp"
#include "quoralin/webrtc_call/audio_playback.hpp"
#include "quoralin/webrtc_call/platform_audio.hpp"

namespace quoralin::webrtc_call {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Payload = std::vector<std::uint8_t>;

std::shared_ptr<CallAudioDevices> devices_on(std::string server) {
    audio::PulseOptions options;
    options.server = std::move(server);
    options.request_timeout = 2000ms;
    return make_call_audio_devices(audio::make_pulse_backend(options));
}

// A call whose two sides share one sound server: A captures its default input (a 440 Hz
// sine), B plays into its null sink, and the sink's monitor hears what B played.
TEST(PulseCall, ToneOfTheDefaultInputIsHeardAtTheSinkThroughTheCall) {
    testing::PulseDaemonOptions options;
    options.source_frequency = 440;
    QUORALIN_START_PULSE(daemon, options);
    auto devices = devices_on(daemon.server());
    testing::SourceRecorder monitor(daemon.server(), daemon.monitor_name(), 48000);
    ASSERT_TRUE(monitor.wait_started(5s)) << monitor.error();

    asio::io_context io;
    media::test::PeerPair p(io);
    auto running = make_flag(true);
    std::vector<std::string> log;
    std::mutex log_mutex;
    // Both audio threads call this, so the lock keeps their appends to log apart.
    CallLog call_log = [&](std::string_view line) {
        std::lock_guard lock(log_mutex);
        log.emplace_back(line);
    };
    auto [playback_tx, playback_rx] = make_channel<Payload>(kPlaybackChannelCapacity);
    auto speaking = make_flag(false);
    std::thread playback(playback_thread_main, running, speaking, std::move(playback_rx), running, devices, call_log);
    p.b.pc->on_track([&io, tx = playback_tx](std::shared_ptr<media::RemoteTrack> track) -> asio::awaitable<void> {
        asio::co_spawn(io, remote_track_reader_task(std::move(track), tx), asio::detached);
        co_return;
    });
    playback_tx.release();
    auto [capture_tx, capture_rx] = make_channel<Payload>(kCaptureChannelCapacity);
    std::thread capture(capture_thread_main, running, make_flag(false), std::move(capture_tx), running, devices, call_log);
    asio::co_spawn(io, audio_sender_task(running, std::move(capture_rx), p.a.track), asio::detached);
    asio::co_spawn(io, rtcp_reader_task(p.a.sender), asio::detached);

    // No thread is started for io, so the coroutines spawned above move forward while these
    // helpers run it.
    ASSERT_TRUE(p.negotiate());
    ASSERT_TRUE(media::test::run_until(io, [&] {
        return p.b.pc->connection_state() == media::PeerConnectionState::connected;
    }));
    // Three seconds of call, as the microphone delivers them.
    media::test::run_until(io, [] { return false; }, 3s);
    EXPECT_TRUE(speaking->load());

    running->store(false);
    EXPECT_TRUE(media::test::run_task(io, p.a.pc->close()));
    EXPECT_TRUE(media::test::run_task(io, p.b.pc->close()));
    capture.join();
    playback.join();
    // What B wrote plays out of the null sink in its own time.
    std::this_thread::sleep_for(2500ms);
    const auto heard = monitor.stop();
    // Both threads have been joined, so log is read without its mutex. gtest evaluates the
    // streamed log.front() when the check fails, that is, when log has an entry.
    EXPECT_TRUE(log.empty()) << log.front();

    ASSERT_GT(heard.size(), 48000u);
    EXPECT_GT(testing::rms(heard), 0.05);
    const double tone = testing::tone_power(heard, 48000, 440);
    // The tone must beat an unrelated frequency and the octave below by a factor of ten. Playback
    // at half speed would move 440 Hz to 220 Hz and fail here.
    EXPECT_GT(tone, 10 * testing::tone_power(heard, 48000, 1000));
    EXPECT_GT(tone, 10 * testing::tone_power(heard, 48000, 220));
}

TEST(PulseCall, NoSoundServerMeansNoMicrophoneAndNoPlayback) {
    auto devices = devices_on("unix:/nonexistent/quoralin-no-server");
    std::vector<std::string> log;
    CallLog to_log = [&](std::string_view line) { log.emplace_back(line); };
    auto running = make_flag(true);
    auto [tx, rx] = make_channel<Payload>(4);
    // The two calls run one after the other on this thread, which fixes the order of the log lines
    // and lets to_log do without a lock.
    capture_thread_main(running, make_flag(false), std::move(tx), running, devices, to_log);
    playback_thread_main(running, make_flag(false), std::move(rx), running, devices, to_log);
    EXPECT_EQ(log, (std::vector<std::string>{"WebRTC capture stopped: Микрофон не найден",
                                             "WebRTC playback stopped: Устройство воспроизведения недоступно"}));
    EXPECT_FALSE(running->load());
}

}  // namespace
}  // namespace quoralin::webrtc_call

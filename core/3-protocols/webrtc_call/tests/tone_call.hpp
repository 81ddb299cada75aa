#pragma once
// A tone through a whole call: A's capture worker and sender on a 44.1 kHz stereo microphone
// playing the tone at its real pace, B's remote-track reader and playback worker into a fake
// player, over any pair of connected peer connections on one io_context. Then the measure of
// what B played.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "fake_devices.hpp"
#include "peer_support.hpp"
#include "tone.hpp"
#include "quoralin/webrtc_call/audio_capture.hpp"
#include "quoralin/webrtc_call/audio_playback.hpp"

namespace quoralin::webrtc_call::test {

struct ToneCall {
    std::vector<std::vector<float>> played;  // B's buffers, in order
    std::vector<std::string> log;
    bool connected = false;
    bool speaking = false;  // B heard A speak
};

template <typename Pair>
ToneCall run_tone_call(boost::asio::io_context& io, Pair& p, double frequency, std::size_t buffers = 30) {
    namespace asio = boost::asio;
    using Payload = std::vector<std::uint8_t>;
    ToneCall out;
    auto running = make_flag(true);
    auto muted = make_flag(false);
    auto speaking = make_flag(false);
    std::mutex log_mutex;
    CallLog call_log = [&](std::string_view line) {
        std::lock_guard lock(log_mutex);
        out.log.emplace_back(line);
    };

    auto b_devices = std::make_shared<FakeAudioDevices>();
    auto [playback_tx, playback_rx] = make_channel<Payload>(kPlaybackChannelCapacity);
    std::thread playback(playback_thread_main, running, speaking, std::move(playback_rx), running, b_devices, call_log);
    p.b.pc->on_track([&io, tx = playback_tx](std::shared_ptr<media::RemoteTrack> track) -> asio::awaitable<void> {
        asio::co_spawn(io, remote_track_reader_task(std::move(track), tx), asio::detached);
        co_return;
    });
    playback_tx.release();

    auto a_devices = std::make_shared<FakeAudioDevices>();
    a_devices->microphone.config = {44100, 2};
    a_devices->microphone.real_time = true;
    a_devices->microphone.sample = [frequency](std::uint64_t i) { return tone(frequency, 44100, i / 2); };
    asio::co_spawn(io, rtcp_reader_task(p.a.sender), asio::detached);
    auto [capture_tx, capture_rx] = make_channel<Payload>(kCaptureChannelCapacity);
    std::thread capture(capture_thread_main, running, muted, std::move(capture_tx), running, a_devices, call_log);
    asio::co_spawn(io, audio_sender_task(running, std::move(capture_rx), p.a.track), asio::detached);

    const bool negotiated = static_cast<bool>(p.negotiate());
    EXPECT_TRUE(negotiated);
    auto both_connected = [&] {
        return p.a.pc->connection_state() == media::PeerConnectionState::connected &&
               p.b.pc->connection_state() == media::PeerConnectionState::connected;
    };
    out.connected = negotiated && media::test::run_until(io, both_connected);
    if (out.connected) {
        EXPECT_TRUE(media::test::run_until(io, [&] { return b_devices->player->appended_count() >= buffers; }));
    }
    out.speaking = speaking->load();

    running->store(false);
    EXPECT_TRUE(media::test::run_task(io, p.a.pc->close()));
    EXPECT_TRUE(media::test::run_task(io, p.b.pc->close()));
    capture.join();
    playback.join();  // every sending end went with the connection and its reader
    std::lock_guard lock(b_devices->player->mutex);
    out.played = b_devices->player->appended;
    return out;
}

// Past the encoder's start-up, the 20 ms buffers carry the tone. Under load a packet may be
// dropped on the way (as the channels mean to), and the buffer after such a gap is not a clean
// tone; most buffers are.
inline void expect_tone(const std::vector<std::vector<float>>& buffers, double frequency) {
    std::vector<double> frequencies;
    int clean = 0;
    for (std::size_t i = 10; i < buffers.size(); ++i) {
        if (buffers[i].size() != 960) continue;
        const double f = estimate_frequency(buffers[i], 48000);
        const double at = power_at(buffers[i], 48000, frequency);
        frequencies.push_back(f);
        if (std::abs(f - frequency) < 20 && at > 20 * power_at(buffers[i], 48000, frequency * 2 / 3) &&
            at > 20 * power_at(buffers[i], 48000, frequency * 1.5))
            ++clean;
    }
    ASSERT_GE(frequencies.size(), 15u);
    std::sort(frequencies.begin(), frequencies.end());
    EXPECT_NEAR(frequencies[frequencies.size() / 2], frequency, 10);
    EXPECT_GE(clean * 4, static_cast<int>(frequencies.size()) * 3) << clean << " of " << frequencies.size();
}

}  // namespace quoralin::webrtc_call::test

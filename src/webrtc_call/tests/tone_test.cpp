#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include <boost/asio/detached.hpp>

#include "fake_devices.hpp"
#include "peer_support.hpp"
#include "tone.hpp"
#include "quoralin/webrtc_call/audio_capture.hpp"
#include "quoralin/webrtc_call/audio_playback.hpp"

namespace quoralin::webrtc_call::test {
namespace {

namespace asio = boost::asio;
using media::test::PeerPair;
using media::test::run_task;
using media::test::run_until;
using Payload = std::vector<std::uint8_t>;

// Runs ready handlers until a few polls in a row find nothing to do.
void settle(asio::io_context& io) {
    for (int idle = 0; idle < 3;) {
        io.restart();
        idle = io.poll() == 0 ? idle + 1 : 0;
        if (idle) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool connected(const PeerPair& p) {
    return p.a.pc->connection_state() == media::PeerConnectionState::connected &&
           p.b.pc->connection_state() == media::PeerConnectionState::connected;
}

TEST(CallAudio, ToneCapturedAtAIsPlayedAtBAtTheSameFrequency) {
    asio::io_context io;
    PeerPair p(io);
    auto running = make_flag(true);
    auto muted = make_flag(false);
    auto speaking = make_flag(false);
    std::vector<std::string> log;
    std::mutex log_mutex;
    CallLog call_log = [&](std::string_view line) {
        std::lock_guard lock(log_mutex);
        log.emplace_back(line);
    };

    // B: the playback worker, and a reader for every remote Opus track.
    auto b_devices = std::make_shared<FakeAudioDevices>();
    auto [playback_tx, playback_rx] = make_channel<Payload>(kPlaybackChannelCapacity);
    std::thread playback(playback_thread_main, running, speaking, std::move(playback_rx), running, b_devices, call_log);
    p.b.pc->on_track([&io, tx = playback_tx](std::shared_ptr<media::RemoteTrack> track) -> asio::awaitable<void> {
        asio::co_spawn(io, remote_track_reader_task(std::move(track), tx), asio::detached);
        co_return;
    });
    playback_tx.release();

    // A: a 44.1 kHz stereo microphone playing 660 Hz, at its real pace.
    auto a_devices = std::make_shared<FakeAudioDevices>();
    a_devices->microphone.config = {44100, 2};
    a_devices->microphone.real_time = true;
    a_devices->microphone.sample = [](std::uint64_t i) { return tone(660, 44100, i / 2); };
    asio::co_spawn(io, rtcp_reader_task(p.a.sender), asio::detached);
    auto [capture_tx, capture_rx] = make_channel<Payload>(kCaptureChannelCapacity);
    std::thread capture(capture_thread_main, running, muted, std::move(capture_tx), running, a_devices, call_log);
    asio::co_spawn(io, audio_sender_task(running, std::move(capture_rx), p.a.track), asio::detached);

    ASSERT_TRUE(p.negotiate());
    ASSERT_TRUE(run_until(io, [&] { return connected(p); }));
    ASSERT_TRUE(run_until(io, [&] { return b_devices->player->appended_count() >= 30; }));
    EXPECT_TRUE(speaking->load());

    running->store(false);
    EXPECT_TRUE(run_task(io, p.a.pc->close()));
    EXPECT_TRUE(run_task(io, p.b.pc->close()));
    capture.join();
    playback.join();  // every sending end went with the connection and its reader
    EXPECT_TRUE(log.empty()) << log.front();

    std::vector<std::vector<float>> buffers;
    {
        std::lock_guard lock(b_devices->player->mutex);
        buffers = b_devices->player->appended;
    }
    // Past the encoder's start-up, the 20 ms buffers carry the tone. Under load a packet may be
    // dropped on the way (as the channels mean to), and the buffer after such a gap is not a
    // clean tone; most buffers are.
    std::vector<double> frequencies;
    int clean = 0;
    for (std::size_t i = 10; i < buffers.size(); ++i) {
        if (buffers[i].size() != 960) continue;
        const double f = estimate_frequency(buffers[i], 48000);
        const double at = power_at(buffers[i], 48000, 660);
        frequencies.push_back(f);
        if (std::abs(f - 660) < 20 && at > 20 * power_at(buffers[i], 48000, 440) && at > 20 * power_at(buffers[i], 48000, 990))
            ++clean;
    }
    ASSERT_GE(frequencies.size(), 15u);
    std::sort(frequencies.begin(), frequencies.end());
    EXPECT_NEAR(frequencies[frequencies.size() / 2], 660, 10);
    EXPECT_GE(clean * 4, static_cast<int>(frequencies.size()) * 3) << clean << " of " << frequencies.size();
}

TEST(CallAudio, ReaderKeepsFourOfABurstAndDropsTheRest) {
    asio::io_context io;
    PeerPair p(io);
    auto [tx, rx] = make_channel<Payload>(kPlaybackChannelCapacity);
    bool reader_ended = false;
    p.b.pc->on_track([&, tx = tx](std::shared_ptr<media::RemoteTrack> track) -> asio::awaitable<void> {
        asio::co_spawn(io, remote_track_reader_task(std::move(track), tx), [&](std::exception_ptr) { reader_ended = true; });
        co_return;
    });
    tx.release();
    ASSERT_TRUE(p.negotiate());
    ASSERT_TRUE(run_until(io, [&] { return connected(p); }));
    ASSERT_TRUE(run_task(io, [&]() -> asio::awaitable<Status> {
        for (std::uint8_t i = 0; i < 6; ++i) {
            media::Sample sample{{i}, std::chrono::milliseconds(20)};
            if (auto written = co_await p.a.track->write_sample(std::move(sample)); !written) co_return written;
        }
        co_return Status{};
    }()));
    // Loopback has delivered the six already; run every handler they make ready, reading
    // nothing meanwhile.
    settle(io);
    std::vector<Payload> got;
    while (auto v = rx.try_receive()) got.push_back(std::move(*v));
    EXPECT_EQ(got, (std::vector<Payload>{{0}, {1}, {2}, {3}}));
    EXPECT_FALSE(reader_ended);  // a full channel does not end the reader

    // Once the connection closes the reader ends, and with it the last sending end.
    EXPECT_TRUE(run_task(io, p.a.pc->close()));
    EXPECT_TRUE(run_task(io, p.b.pc->close()));
    ASSERT_TRUE(run_until(io, [&] { return reader_ended; }));
    EXPECT_FALSE(rx.receive_blocking());
}

}  // namespace
}  // namespace quoralin::webrtc_call::test

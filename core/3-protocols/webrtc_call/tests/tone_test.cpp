#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include <boost/asio/detached.hpp>

#include "fake_devices.hpp"
#include "peer_support.hpp"
#include "tone.hpp"
#include "tone_call.hpp"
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
    const ToneCall call = run_tone_call(io, p, 660);
    ASSERT_TRUE(call.connected);
    EXPECT_TRUE(call.speaking);
    EXPECT_TRUE(call.log.empty()) << call.log.front();
    expect_tone(call.played, 660);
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

#include <gtest/gtest.h>

#include <thread>

#include "fake_devices.hpp"
#include "tone.hpp"
#include "quoralin/webrtc_call/audio_playback.hpp"

namespace quoralin::webrtc_call::test {
namespace {

using Payload = std::vector<std::uint8_t>;

TEST(SpeakingDetector, MeanAbsoluteSampleAboveTheThreshold) {
    const struct {
        std::vector<float> samples;
        bool speaking;
    } cases[] = {
        {{0.013f}, false},          // exactly the threshold is not speaking
        {{0.026f, 0.0f}, false},    // a mean of exactly 0.013 as well
        {{0.0131f}, true},
        {{-0.5f, 0.5f}, true},      // absolute values: opposite signs do not cancel
        {{-0.02f, -0.02f}, true},
        {{}, false},                // nothing decoded: the divisor is 1
        {std::vector<float>(960, 0.001f), false},
    };
    for (const auto& c : cases) EXPECT_EQ(peer_is_speaking(c.samples), c.speaking) << c.samples.size();
}

// Real Opus packets of a tone or of silence.
std::vector<Payload> encode(int count, float amplitude, std::uint64_t offset = 0) {
    auto encoder = *VoiceEncoder::create(40000);
    std::vector<Payload> out;
    for (int p = 0; p < count; ++p) {
        std::array<float, kOpusFrame> frame;
        for (int i = 0; i < kOpusFrame; ++i) frame[i] = tone(440, 48000, offset + 960u * p + i, amplitude);
        out.push_back(*encoder.encode(frame));
    }
    return out;
}

struct PlaybackRun {
    FakeAudioDevices devices;
    SharedFlag running = make_flag(true);
    SharedFlag speaking = make_flag(false);

    // Queues the payloads and closes the channel, then runs the worker on this thread.
    Status run(const std::vector<Payload>& payloads) {
        auto [sender, receiver] = make_channel<Payload>(payloads.size() + 1);
        for (const auto& p : payloads) EXPECT_EQ(sender.try_send(p), SendResult::sent);
        sender.release();
        return run_playback_thread(running, speaking, std::move(receiver), devices);
    }
};

TEST(Playback, DecodesEachPayloadIntoOneMonoBuffer) {
    PlaybackRun run;
    ASSERT_TRUE(run.run(encode(3, 0.5f)));
    const auto& record = *run.devices.player;
    ASSERT_EQ(record.appended.size(), 3u);
    for (const auto& buffer : record.appended) EXPECT_EQ(buffer.size(), 960u);
    EXPECT_EQ(record.last_channels, 1);
    EXPECT_EQ(record.last_rate, 48000u);
    EXPECT_TRUE(run.speaking->load());
    EXPECT_TRUE(run.running->load());  // a closed channel ends the worker quietly
}

TEST(Playback, EmptyPayloadIsConcealedAsALostPacket) {
    PlaybackRun run;
    auto payloads = encode(2, 0.5f);
    payloads.push_back({});
    ASSERT_TRUE(run.run(payloads));
    ASSERT_EQ(run.devices.player->appended.size(), 3u);
    EXPECT_EQ(run.devices.player->appended[2].size(), 5760u);  // 120 ms of concealment
}

TEST(Playback, BacklogOfFourIsDiscardedBeforeTheNextBuffer) {
    PlaybackRun run;
    // The fake player plays nothing, so every append stays held.
    ASSERT_TRUE(run.run(encode(6, 0.5f)));
    const auto& record = *run.devices.player;
    // Buffers 1-4 are appended behind each other; the 5th finds 4 held and clears them; the
    // 6th goes behind the 5th.
    EXPECT_EQ(record.discards, 1);
    EXPECT_EQ(record.held, 2u);
    EXPECT_EQ(record.appended.size(), 6u);
}

TEST(Playback, LastPayloadDecidesWhetherThePeerSpeaks) {
    for (bool last_loud : {true, false}) {
        PlaybackRun run;
        auto loud = encode(3, 0.5f);
        auto quiet = encode(3, 0.0f);
        // The decoder carries some sound over, so silence takes a few packets to be heard as
        // such.
        std::vector<Payload> payloads = last_loud ? quiet : loud;
        if (last_loud) payloads.push_back(loud.back());
        else payloads.insert(payloads.end(), quiet.begin(), quiet.end());
        ASSERT_TRUE(run.run(payloads));
        // The worker never clears the flag on its way out.
        EXPECT_EQ(run.speaking->load(), last_loud);
    }
}

TEST(Playback, ClearedRunningStopsBeforeTheNextPayload) {
    PlaybackRun run;
    run.devices.player->on_append = [&] { run.running->store(false); };
    ASSERT_TRUE(run.run(encode(4, 0.5f)));
    EXPECT_EQ(run.devices.player->appended.size(), 1u);
}

TEST(Playback, FailuresEndTheCallWithTheirLogLine) {
    // 0x03 announces a code-3 packet whose frame count byte is missing.
    const Payload corrupt = {0x03};
    const struct {
        bool no_output;
        bool player_throws;
        std::vector<Payload> payloads;
        std::string line;
        std::size_t played;
    } cases[] = {
        {true, false, encode(1, 0.5f), "WebRTC playback stopped: Устройство воспроизведения недоступно", 0},
        {false, false, {encode(1, 0.5f)[0], corrupt, encode(1, 0.5f)[0]},
         "WebRTC playback stopped: opus_decode_float: corrupted stream", 1},
        {false, true, encode(1, 0.5f), "WebRTC playback panicked; ending only the call session", 0},
    };
    for (const auto& c : cases) {
        auto devices = std::make_shared<FakeAudioDevices>();
        devices->no_output = c.no_output;
        if (c.player_throws) devices->player->on_append = [] { throw std::runtime_error("mixer broke"); };
        auto running = make_flag(true);
        auto [sender, receiver] = make_channel<Payload>(8);
        for (const auto& p : c.payloads) sender.try_send(p);
        std::vector<std::string> log;
        playback_thread_main(running, make_flag(false), std::move(receiver), running, devices,
                             [&](std::string_view line) { log.emplace_back(line); });
        EXPECT_EQ(log, std::vector<std::string>{c.line});
        EXPECT_FALSE(running->load()) << c.line;
        EXPECT_EQ(devices->player->appended.size(), c.played) << c.line;
        // The worker has let go of its end.
        EXPECT_EQ(sender.try_send({}), SendResult::closed) << c.line;
    }
}

TEST(Playback, WorkerWaitsForPayloadsUntilEverySenderIsGone) {
    auto devices = std::make_shared<FakeAudioDevices>();
    auto running = make_flag(true);
    auto [sender, receiver] = make_channel<Payload>(kPlaybackChannelCapacity);
    PayloadSender second = sender;  // a remote-track reader's copy
    std::thread worker(playback_thread_main, running, make_flag(false), std::move(receiver), running, devices,
                       CallLog([](std::string_view) {}));
    ASSERT_EQ(sender.try_send(encode(1, 0.5f)[0]), SendResult::sent);
    {
        std::unique_lock lock(devices->player->mutex);
        ASSERT_TRUE(devices->player->changed.wait_for(lock, std::chrono::seconds(10),
                                                      [&] { return !devices->player->appended.empty(); }));
    }
    sender.release();
    ASSERT_EQ(second.try_send(encode(1, 0.2f)[0]), SendResult::sent);  // one end is still there
    second.release();
    worker.join();
    EXPECT_EQ(devices->player->appended_count(), 2u);
    EXPECT_TRUE(running->load());
}

}  // namespace
}  // namespace quoralin::webrtc_call::test

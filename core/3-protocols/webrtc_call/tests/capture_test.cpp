/*
 * Checks the path from microphone samples to encoded packets, and from the packet channel to the
 * outgoing track. The arithmetic is tested first on its own: block length, mixing to mono and
 * resampling to the encoder's 960 samples. The worker then runs against a fake microphone, mostly
 * on the test's own thread, where the sample callback can also empty the channel, clear the
 * running flag or throw. Packets are counted and decoded again to judge pitch and loudness. The
 * last tests run the sender and RTCP tasks over a closed peer connection, so that their ways of
 * ending can be seen.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fake_devices.hpp"
#include "peer_support.hpp"
#include "tone.hpp"
#include "quoralin/webrtc_call/audio_capture.hpp"

namespace quoralin::webrtc_call::test {
namespace {

using Packet = std::vector<std::uint8_t>;

// A block is rate / 50, raised to 160 where that is smaller: 44100 / 50 = 882 stands, 8000 gives
// exactly 160, while 4000 would give 80 and a rate of 1 would give 0.
TEST(CaptureMath, BlockIsTwentyMillisecondsButNeverUnder160Samples) {
    const struct {
        std::uint32_t rate;
        std::size_t block;
    } cases[] = {{48000, 960}, {44100, 882}, {16000, 320}, {8000, 160}, {4000, 160}, {1, 160}};
    for (const auto& c : cases) EXPECT_EQ(capture_block_length(c.rate), c.block) << c.rate;
}

// The function takes the sum over one frame's channels and divides it by the channel count. Both
// signs are scaled by 32767, so the range is symmetric. Not-a-number needs its own answer, because
// converting it to an integer is undefined in C++.
TEST(CaptureMath, MonoValueAveragesClampsAndTruncates) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float sum;
        std::uint16_t channels;
        bool muted;
        std::int16_t value;
    } cases[] = {
        {1.0f, 2, false, 16383},     // stereo (0.75 + 0.25) / 2 = 0.5 → 16383.5, toward zero
        {0.8f, 2, false, 13106},     // 0.4 → 13106.8
        {-0.8f, 2, false, -13106},   // toward zero on the negative side too
        {3.0f, 2, false, 32767},     // a frame averaging 1.5
        {-3.0f, 2, false, -32767},   // -1.5: never -32768
        {1.0f, 1, false, 32767},     // full scale
        {-1.0f, 1, false, -32767},
        {inf, 1, false, 32767},
        {nan, 2, false, 0},          // not a number
        {inf - inf, 1, false, 0},
        {0.9f, 1, true, 0},          // muted: silence whatever the microphone hears
    };
    for (const auto& c : cases)
        EXPECT_EQ(mono_value(c.sum, c.channels, c.muted), c.value) << c.sum << "/" << c.channels << (c.muted ? " muted" : "");
}

TEST(CaptureMath, BlocksMapOntoTheEncoderFrameByNearestEarlierSample) {
    // These are the block lengths at 48000, 44100, 16000 and 8000 Hz.
    for (std::size_t n : {960u, 882u, 320u, 160u}) {
        std::vector<std::int16_t> block(n);
        // Each sample holds its own index, so an output value tells which input sample was picked.
        for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<std::int16_t>(i);
        const auto frame = resample_block(block);
        // The division is on integers and rounds down: with n = 320, outputs 0, 1 and 2 all take
        // input 0, and output 3 takes input 1.
        for (std::size_t i = 0; i < frame.size(); ++i)
            ASSERT_EQ(frame[i], static_cast<float>(i * n / 960) / 32767.0f) << "block " << n << " sample " << i;
    }
    // The 44.1 kHz map in two spots: i × 882 / 960 is formed before the division.
    std::vector<std::int16_t> block(882);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>(i);
    const auto frame = resample_block(block);
    // 959 × 882 / 960 = 881.08, so the last output takes the last input and the map never reads
    // past the block.
    EXPECT_EQ(frame[959], 881.0f / 32767.0f);
    EXPECT_EQ(frame[12], 11.0f / 32767.0f);  // 12 × 882 / 960 = 11.025
}

// Runs the worker on this thread; the microphone drains the channel as it goes, the way the
// sender task would, so nothing here depends on timing.
struct CaptureRun {
    FakeAudioDevices devices;
    SharedFlag running = make_flag(true);
    SharedFlag muted = make_flag(false);
    std::vector<Packet> packets;
    // Empty until run() makes the channel, hence the check in the microphone callback.
    std::optional<PacketReceiver> receiver;
    // Take packets out as they come (the default) or leave them in the channel.
    std::function<bool(std::uint64_t index)> drain_at = [](std::uint64_t) { return true; };

    // Feeds total interleaved samples through the worker and collects its packets. With two
    // channels a 20 ms block at 48 kHz takes 1920 of them. The sender is moved into the worker, so
    // after the return no sender is left and a blocking receive on the empty channel ends instead
    // of waiting.
    Status run(std::function<float(std::uint64_t)> sample, std::uint64_t total) {
        auto [sender, rx] = make_channel<Packet>(kCaptureChannelCapacity);
        receiver.emplace(std::move(rx));
        devices.microphone.total = total;
        // The callback keeps a pointer to this object, so a CaptureRun must stay where it is while
        // the worker runs.
        devices.microphone.sample = [this, sample](std::uint64_t i) {
            if (receiver && drain_at(i))
                while (auto p = receiver->try_receive()) packets.push_back(std::move(*p));
            return sample(i);
        };
        auto outcome = run_capture_thread(running, muted, std::move(sender), devices);
        // The last block is sent after its last sample was asked for, and the callback does not
        // run again, so its packet is picked up here.
        if (receiver)
            while (auto p = receiver->try_receive()) packets.push_back(std::move(*p));
        return outcome;
    }

    // One decoder takes all packets in order, since Opus carries state from one packet to the
    // next. Each call fills only the first n samples of the scratch buffer, and just those are
    // kept.
    std::vector<float> decoded() {
        auto decoder = *VoiceDecoder::create();
        std::vector<float> all;
        for (const auto& p : packets) {
            std::vector<float> out(kMaxDecodedSamples);
            const int n = *decoder.decode(p, out);
            all.insert(all.end(), out.begin(), out.begin() + n);
        }
        return all;
    }
};

TEST(Capture, StereoIsAveragedBeforeEncoding) {
    // The same tone on both channels survives; opposite phases cancel to silence.
    for (bool opposite : {false, true}) {
        SCOPED_TRACE(opposite ? "opposite phases" : "same phase");
        CaptureRun run;
        run.devices.microphone.config = {48000, 2};
        auto ok = run.run(
            [&](std::uint64_t i) {
                // Samples are interleaved, so i / 2 is the frame number and both channels of a
                // frame get the same tone value. Odd indexes are the second channel, which is
                // negated in the opposite case.
                const float s = tone(1000, 48000, i / 2);
                return (opposite && i % 2) ? -s : s;
            },
            2 * 960 * 20);
        ASSERT_TRUE(ok) << ok.error().full();
        ASSERT_EQ(run.packets.size(), 20u);  // one packet per 20 ms block
        auto audio = run.decoded();
        // The first five packets, 100 ms, are left out so that the codec's start does not weigh on
        // the measurement.
        std::span<const float> tail(audio.begin() + 960 * 5, audio.end());
        if (opposite) {
            EXPECT_LT(rms(tail), 0.001);
        } else {
            EXPECT_NEAR(estimate_frequency(tail, 48000), 1000, 10);
            EXPECT_GT(rms(tail), 0.2);
        }
    }
}

// 882 samples at 44.1 kHz last 20 ms and must be stretched to 960 at 48 kHz. Taken as 48 kHz
// samples unchanged, the tone would come out near 700 × 960 / 882 = 762 Hz, outside the tolerance
// of 15.
TEST(Capture, At44100TheToneKeepsItsPitch) {
    CaptureRun run;
    run.devices.microphone.config = {44100, 1};
    ASSERT_TRUE(run.run([](std::uint64_t i) { return tone(700, 44100, i); }, 882 * 20));
    ASSERT_EQ(run.packets.size(), 20u);
    auto audio = run.decoded();
    EXPECT_NEAR(estimate_frequency(std::span<const float>(audio).subspan(960 * 5), 48000), 700, 15);
}

// The input is a loud tone, so the quiet result can only come from the flag. Twelve blocks still
// give twelve packets: muting changes the content and not the pace.
TEST(Capture, MutedMicrophoneSendsSilenceAtTheSamePace) {
    CaptureRun run;
    run.muted->store(true);
    ASSERT_TRUE(run.run([](std::uint64_t i) { return tone(440, 48000, i, 0.9f); }, 960 * 12));
    ASSERT_EQ(run.packets.size(), 12u);
    auto audio = run.decoded();
    EXPECT_LT(rms(audio), 0.001);
}

TEST(Capture, FullChannelDropsTheNewestWithoutWaiting) {
    CaptureRun run;
    // Nobody reads until block 6 starts, when the channel is emptied once.
    run.drain_at = [](std::uint64_t i) { return i == 960 * 5; };
    ASSERT_TRUE(run.run([](std::uint64_t i) { return tone(440, 48000, i); }, 960 * 10));
    // Blocks 1-3 fill the channel, 4 and 5 are lost, 6-8 take the freed places, 9 and 10 are
    // lost.
    EXPECT_EQ(run.packets.size(), 6u);
    // Every sample was still read, so a full channel costs packets but never holds up the
    // microphone.
    EXPECT_EQ(run.devices.pulled.load(), 960u * 10);
}

TEST(Capture, ClosedChannelEndsTheWorkerAtItsNextSend) {
    CaptureRun run;
    run.receiver.reset();
    auto [sender, rx] = make_channel<Packet>(kCaptureChannelCapacity);
    rx.release();  // the sender task has gone, as after a failed track write
    // The fake's total stays at its default, the largest 64-bit value, so the stream does not end
    // on its own here.
    run.devices.microphone.sample = [](std::uint64_t i) { return tone(440, 48000, i); };
    auto outcome = run_capture_thread(run.running, run.muted, std::move(sender), run.devices);
    EXPECT_TRUE(outcome);
    EXPECT_EQ(run.devices.pulled.load(), 960u);  // one block, one refused send
    // A closed channel counts as a normal end: the worker returns success and leaves the flag set.
    EXPECT_TRUE(run.running->load());
}

TEST(Capture, ClearedRunningStopsAfterTheNextSample) {
    CaptureRun run;
    auto outcome = run.run(
        [&](std::uint64_t i) {
            // The flag falls while sample 4999 is being produced. That sample is still delivered,
            // which makes 5000 pulled, and the worker stops before asking for another.
            if (i == 4999) run.running->store(false);
            return 0.1f;
        },
        std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(outcome);
    EXPECT_EQ(run.devices.pulled.load(), 5000u);
    // 5000 / 960 gives five whole blocks. The remaining 200 samples are not sent as a short
    // packet.
    EXPECT_EQ(run.packets.size(), 5u);
    EXPECT_FALSE(run.running->load());
}

// Goes through capture_thread_main, which turns an error or an exception into one log line and a
// cleared flag. A stream that merely runs out is no error there: 3000 samples end the worker with
// no line and the flag still set.
TEST(Capture, FailuresEndTheCallWithTheirLogLine) {
    const struct {
        InputFault fault;
        bool throws;
        std::uint64_t total;
        const char* line;  // nullptr: no line and the call goes on
    } cases[] = {
        {InputFault::no_device, false, 0, "WebRTC capture stopped: Микрофон не найден"},
        {InputFault::no_config, false, 0, "WebRTC capture stopped: Не удалось получить конфигурацию микрофона"},
        {InputFault::open_fails, false, 0, "WebRTC capture stopped: Не удалось открыть микрофон"},
        {InputFault::none, true, 100000, "WebRTC capture panicked; ending only the call session"},
        {InputFault::none, false, 3000, nullptr},  // the microphone fails mid-call
    };
    for (const auto& c : cases) {
        auto devices = std::make_shared<FakeAudioDevices>();
        devices->input_fault = c.fault;
        devices->microphone.total = c.total;
        if (c.throws)
            devices->microphone.sample = [](std::uint64_t i) -> float {
                // Sample 2000 lies in the third block, so the exception comes after capture is
                // well under way.
                if (i == 2000) throw std::runtime_error("device layer broke");
                return 0;
            };
        // One flag is passed for both flag arguments, so the checks below see whichever of them is
        // cleared.
        auto running = make_flag(true);
        std::vector<std::string> log;
        auto [sender, receiver] = make_channel<Packet>(kCaptureChannelCapacity);
        capture_thread_main(running, make_flag(false), std::move(sender), running, devices,
                            [&](std::string_view line) { log.emplace_back(line); });
        if (c.line) {
            EXPECT_EQ(log, std::vector<std::string>{c.line});
            EXPECT_FALSE(running->load()) << c.line;
        } else {
            EXPECT_TRUE(log.empty());
            EXPECT_TRUE(running->load());
        }
        // Whatever happened, the channel is closed behind the worker.
        while (receiver.try_receive()) {
        }
        // With a sender still alive this would wait forever, so returning at all shows that the
        // worker's end is gone.
        EXPECT_FALSE(receiver.receive_blocking());
    }
}

TEST(Capture, PacketsSentStayReadableAfterTheWorkerEnds) {
    CaptureRun run;
    // Both packets stay in the channel until the worker has returned, and run() collects them
    // afterwards.
    run.drain_at = [](std::uint64_t) { return false; };
    ASSERT_TRUE(run.run([](std::uint64_t) { return 0.2f; }, 960 * 2));
    EXPECT_EQ(run.packets.size(), 2u);
    EXPECT_FALSE(run.receiver->receive_blocking());
}

// The sender task over a peer connection that is already closed: writes fail.
struct ClosedTrack {
    // Declared first and so destroyed last, because the members below are built on its executor.
    media::test::asio::io_context io;
    std::shared_ptr<media::test::RecordingIce> ice = std::make_shared<media::test::RecordingIce>(io.get_executor());
    std::shared_ptr<media::PeerConnection> pc =
        *media::PeerConnection::create(io.get_executor(), {}, media::test::default_engine(), {}, ice);
    std::shared_ptr<media::TrackLocalStaticSample> track = media::test::opus_track();
    std::shared_ptr<media::RtpSender> rtp_sender = *pc->add_track(track);
    // Closing finishes here, before a test starts its task, so the task meets a closed connection
    // from its first write or read.
    ClosedTrack() { EXPECT_TRUE(media::test::run_task(io, pc->close())); }
};

TEST(SenderTask, EndsOnAFailedWriteOrClearedRunningAndLetsTheWorkerKnow) {
    for (bool running : {true, false}) {
        SCOPED_TRACE(running ? "write fails" : "running cleared");
        ClosedTrack closed;
        auto [sender, receiver] = make_channel<Packet>(kCaptureChannelCapacity);
        // A packet is waiting from the start, so the task does not have to sleep before it meets
        // the failed write or the cleared flag.
        ASSERT_EQ(sender.try_send(Packet{1, 2, 3}), SendResult::sent);
        bool ended = false;
        boost::asio::co_spawn(closed.io, audio_sender_task(make_flag(running), std::move(receiver), closed.track),
                              [&](std::exception_ptr) { ended = true; });
        ASSERT_TRUE(media::test::run_until(closed.io, [&] { return ended; }));
        // The receiver was moved into the task, so "closed" shows that the task released it. This
        // is how the capture worker learns to stop at its next send.
        EXPECT_EQ(sender.try_send(Packet{4}), SendResult::closed);
    }
}

TEST(SenderTask, EndsWhenTheWorkerHasGoneAndTheChannelIsEmpty) {
    ClosedTrack closed;
    auto [sender, receiver] = make_channel<Packet>(kCaptureChannelCapacity);
    bool ended = false;
    boost::asio::co_spawn(closed.io, audio_sender_task(make_flag(true), std::move(receiver), closed.track),
                          [&](std::exception_ptr) { ended = true; });
    // The condition is never true, so the loop runs for the full 20 ms and gives the task time to
    // end too early.
    media::test::run_until(closed.io, [] { return false; }, std::chrono::milliseconds(20));
    EXPECT_FALSE(ended);  // waiting for a packet
    // This was the only sender, and releasing it must wake the waiting task.
    sender.release();
    EXPECT_TRUE(media::test::run_until(closed.io, [&] { return ended; }));
}

TEST(RtcpReaderTask, EndsAtTheFirstFailedRead) {
    ClosedTrack closed;
    bool ended = false;
    boost::asio::co_spawn(closed.io, rtcp_reader_task(closed.rtp_sender), [&](std::exception_ptr) { ended = true; });
    EXPECT_TRUE(media::test::run_until(closed.io, [&] { return ended; }));
}

}  // namespace
}  // namespace quoralin::webrtc_call::test

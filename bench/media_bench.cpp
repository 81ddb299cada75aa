// Per-frame cost of the call's media path against bare Opus (encode + RTP + SRTP against
// encode alone, open + decode against decode alone), and the end-to-end latency of one 20 ms
// frame between two peer connections on loopback against a bare UDP datagram on the same
// loopback, all measured in the same run.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bench_support.hpp"
#include "peer_support.hpp"
#ifdef QUORALIN_BENCH_AGENT
#include "agent_pair.hpp"
#include "ice_bench_support.hpp"
#include "support/coturn.hpp"
#endif
#include "quoralin/media/rtp.hpp"
#include "quoralin/media/srtp.hpp"
#include "quoralin/webrtc_call/opus_codec.hpp"

namespace {

using namespace quoralin;
using namespace quoralin::webrtc_call;
namespace asio = boost::asio;

// A 440 Hz sine at half amplitude, sampled at 48 kHz. The phase comes from the sample's position
// in the whole stream, so frame 1 continues exactly where frame 0 stopped and the encoder sees no
// click at the boundary.
std::array<float, kOpusFrame> tone_frame(int index) {
    std::array<float, kOpusFrame> frame;
    for (int i = 0; i < kOpusFrame; ++i)
        frame[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * (index * kOpusFrame + i) / 48000.0));
    return frame;
}

// Two different fixed keys, one for each direction. The flipped set swaps them, so what one
// session seals with `keys(false)` a session with `keys(true)` can open.
media::SrtpKeys keys(bool flip) {
    media::SrtpMasterKey a{}, b{};
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<std::uint8_t>(i * 7 + 1);
        b[i] = static_cast<std::uint8_t>(i * 11 + 3);
    }
    return flip ? media::SrtpKeys{b, a} : media::SrtpKeys{a, b};
}

// One encoder produces the whole list and carries its state from frame to frame, so the packets
// form a single stream meant to be decoded in order.
std::vector<std::vector<std::uint8_t>> encoded_packets(int count) {
    auto encoder = *VoiceEncoder::create(40000);
    std::vector<std::vector<std::uint8_t>> out;
    for (int i = 0; i < count; ++i) out.push_back(*encoder.encode(tone_frame(i)));
    return out;
}

void BM_OpusEncode(benchmark::State& st) {
    auto encoder = *VoiceEncoder::create(40000);
    int i = 0;
    // 50 frames of 20 ms are one second, which holds 440 whole periods of the tone, so going from
    // frame 49 back to 0 leaves no jump. Generating the tone is part of the measured time here and
    // in `BM_EncodeAndSeal` alike.
    for (auto _ : st) benchmark::DoNotOptimize(encoder.encode(tone_frame(i++ % 50)));
}

// The same encoder setting and the same frames as `BM_OpusEncode`, with packetizing, RTP writing
// and SRTP sealing added, so the difference between the two is the cost of those steps.
void BM_EncodeAndSeal(benchmark::State& st) {
    auto encoder = *VoiceEncoder::create(40000);
    auto srtp = *media::SrtpSession::create(keys(false));
    // Kept across iterations together with the SRTP session, so every packet continues one stream
    // instead of starting a new one.
    media::Packetizer packetizer(1234, 111, 48000, 0, 0);
    int i = 0;
    for (auto _ : st) {
        auto packet = packetizer.packetize(media::Sample{*encoder.encode(tone_frame(i++ % 50)), std::chrono::milliseconds(20)});
        benchmark::DoNotOptimize(srtp->protect_rtp(media::write_rtp(packet)));
    }
}

void BM_OpusDecode(benchmark::State& st) {
    // 500 packets, 10 seconds of sound, are encoded ahead of the loop. The decoder is kept across
    // iterations, as it is in a call.
    const auto packets = encoded_packets(500);
    auto decoder = *VoiceDecoder::create();
    std::vector<float> out(kMaxDecodedSamples);
    std::size_t i = 0;
    for (auto _ : st) benchmark::DoNotOptimize(decoder.decode(packets[i++ % packets.size()], out));
}

void BM_OpenAndDecode(benchmark::State& st) {
    const auto payloads = encoded_packets(500);
    // Sealed in order; the receiving side opens each once, so it starts over with a fresh
    // session when the list wraps.
    auto sender = *media::SrtpSession::create(keys(false));
    media::Packetizer packetizer(1234, 111, 48000, 0, 0);
    std::vector<std::vector<std::uint8_t>> sealed;
    // 3000 sealed packets are made from 500 payloads, so each payload appears six times, each time
    // packetized and sealed anew. The long list makes the session change below rare.
    for (int i = 0; i < 3000; ++i)
        sealed.push_back(*sender->protect_rtp(media::write_rtp(
            packetizer.packetize(media::Sample{payloads[i % payloads.size()], std::chrono::milliseconds(20)}))));
    // Takes the flipped keys so that its receiving direction matches the sender's sending one.
    auto receiver = *media::SrtpSession::create(keys(true));
    auto decoder = *VoiceDecoder::create();
    std::vector<float> out(kMaxDecodedSamples);
    std::size_t i = 0;
    for (auto _ : st) {
        // Creating the new session falls inside the timed loop, but it happens once per 3000
        // packets and so hardly moves the average.
        if (i == sealed.size()) {
            receiver = *media::SrtpSession::create(keys(true));
            i = 0;
        }
        // Undoes the sealing in reverse order, SRTP first and then the RTP header, and leaves the
        // Opus payload for the decoder.
        auto rtp = media::parse_rtp(*receiver->unprotect_rtp(sealed[i++]));
        benchmark::DoNotOptimize(decoder.decode(rtp->payload, out));
    }
}

// One frame from PCM at A to PCM at B: encode, write to A's track, read at B, decode; with
// codec:0 an encoded packet from A's track to B's track alone.
template <typename Pair>
void frame_latency(benchmark::State& st, asio::io_context& io, Pair& p) {
    const bool codec = st.range(0) != 0;
    // The order matters: negotiate, wait until B is connected, then send. Each failed step ends
    // the benchmark with its own message before anything is timed.
    if (!p.negotiate()) return st.SkipWithError("negotiation failed");
    if (!media::test::run_until(io, [&] { return p.b.pc->connection_state() == media::PeerConnectionState::connected; }))
        return st.SkipWithError("not connected");
    auto encoder = *VoiceEncoder::create(40000);
    auto decoder = *VoiceDecoder::create();
    std::vector<float> out(kMaxDecodedSamples);
    // B's track is waited for only after one frame has been sent. That packet is then read off, so
    // the first read in the loop returns the loop's own frame and not this one.
    media::Sample first{*encoder.encode(tone_frame(0)), std::chrono::milliseconds(20)};
    if (!media::test::run_task(io, p.a.track->write_sample(first))) return st.SkipWithError("first sample not written");
    if (!media::test::run_until(io, [&] { return !p.b.seen->tracks.empty(); })) return st.SkipWithError("no track");
    auto remote = p.b.seen->tracks.front();
    if (!media::test::run_task(io, remote->read_rtp())) return st.SkipWithError("first packet not read");
    // Prepared for codec:0, which sends these packets as they are, so no Opus work is left in its
    // time.
    const auto encoded = encoded_packets(50);
    // Frame 0 has already been sent above, so the loop goes on with frame 1.
    int i = 1;
    bool failed = false;
    for (auto _ : st) {
        // The coroutine writes `done` and `took` by reference. The loop below does not end before
        // `done` is set, so both outlive the coroutine's use of them.
        bool done = false;
        std::chrono::steady_clock::duration took{};
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                // The clock is read inside the coroutine, so the time to spawn and schedule it is
                // not counted.
                const auto t0 = std::chrono::steady_clock::now();
                const int frame = i++ % 50;
                media::Sample sample{codec ? *encoder.encode(tone_frame(frame)) : encoded[frame], std::chrono::milliseconds(20)};
                if (auto written = co_await p.a.track->write_sample(std::move(sample)); !written) {
                    // A failure is only noted, so that the coroutine still reaches `done` and the
                    // wait below ends. It also lets both connections be closed after the loop
                    // before the error is reported.
                    failed = true;
                } else if (auto packet = co_await remote->read_rtp(); !packet || (codec && !decoder.decode(packet->payload, out))) {
                    failed = true;
                }
                took = std::chrono::steady_clock::now() - t0;
                done = true;
            },
            asio::detached);
        // An `io_context` that ran out of work is stopped, and `run_one` would then return at once
        // without running anything, so the wait would never end. Restarting makes it usable again.
        if (io.stopped()) io.restart();
        while (!done) io.run_one();
        st.SetIterationTime(std::chrono::duration<double>(took).count());
    }
    // Both sides are closed even when a frame failed. A frame error is reported in preference to a
    // failed close.
    const bool a_closed = media::test::run_task(io, p.a.pc->close()).has_value();
    const bool b_closed = media::test::run_task(io, p.b.pc->close()).has_value();
    if (failed) st.SkipWithError("a frame was not written, read or decoded");
    else if (!a_closed || !b_closed) st.SkipWithError("close failed");
}

// Over a loopback UDP pair of the media layer's own.
void BM_FrameLatencyBetweenPeerConnections(benchmark::State& st) {
    // Declared before the pair, so it is destroyed after the connections that use it.
    asio::io_context io;
    media::test::PeerPair p(io);
    frame_latency(st, io, p);
}

#ifdef QUORALIN_BENCH_AGENT
// Over the ICE agent's connection: a host pair on loopback (relay:0), or relay candidates only
// through a coturn reached over TCP (relay:1).
void BM_FrameLatencyOverTheAgent(benchmark::State& st) {
    const bool relay = st.range(1) != 0;
    // Started by the first relay run and kept until the process exits, so later repetitions reuse
    // the server and do not pay for its start.
    static std::unique_ptr<ice_test::Coturn> coturn;
    std::vector<media::IceServer> servers;
    auto settings = media::test::loopback_settings();
    if (relay) {
        if (!coturn) coturn = std::make_unique<ice_test::Coturn>(ice_test::CoturnOptions{.loopback_peers = true});
        if (!coturn->running()) return st.SkipWithError("turnserver did not start");
        const auto url = coturn->turn_url(ice::url::ProtoType::Tcp);
        // `transport=tcp` applies to the leg between the agent and the TURN server, so every frame
        // in this case crosses TCP on its way to the relay.
        servers.push_back({{"turn:127.0.0.1:" + std::to_string(coturn->port()) + "?transport=tcp"}, url.username, url.password});
        // Without this the agents could settle on a direct loopback pair and the relay would not
        // be measured at all.
        settings.relay_only = true;
    }
    media::test::AgentPair p(settings, servers);
    // The pair brings its own `io_context`, so that one has to drive the run.
    frame_latency(st, p.io, p);
}
#endif

// The same hop for a bare datagram of a frame's size.
void BM_FrameLatencyBareUdp(benchmark::State& st) {
    asio::io_context io;
    auto links = *media::make_loopback_udp_pair(io.get_executor());
    std::vector<std::uint8_t> datagram(110, 0x55), buffer(2048);
    // Follows the same spawn, restart and wait steps as `frame_latency`, with the clock again read
    // inside the coroutine, so the comparison differs in the path taken and not in how it is
    // timed.
    for (auto _ : st) {
        bool done = false;
        std::chrono::steady_clock::duration took{};
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                const auto t0 = std::chrono::steady_clock::now();
                (void)co_await links.first->send(datagram);
                (void)co_await links.second->receive(buffer);
                took = std::chrono::steady_clock::now() - t0;
                done = true;
            },
            asio::detached);
        if (io.stopped()) io.restart();
        while (!done) io.run_one();
        st.SetIterationTime(std::chrono::duration<double>(took).count());
    }
}

BENCHMARK(BM_OpusEncode)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_EncodeAndSeal)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_OpusDecode)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_OpenAndDecode)->Unit(benchmark::kMicrosecond)->Repetitions(5);
// Runs once with codec:1 and once with codec:0. The argument name becomes part of the reported
// name, and `Finalize` looks it up in that form. The time is the one set by hand, since the wall
// time of an iteration would include spawning.
BENCHMARK(BM_FrameLatencyBetweenPeerConnections)->ArgName("codec")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000)->Repetitions(5);
#ifdef QUORALIN_BENCH_AGENT
// The pairs are in the order of the names, codec and then relay, which `frame_latency` and this
// benchmark read as ranges 0 and 1. Both cases run the codec.
BENCHMARK(BM_FrameLatencyOverTheAgent)->ArgNames({"codec", "relay"})->Args({1, 0})->Args({1, 1})->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000)->Repetitions(5);
#endif
BENCHMARK(BM_FrameLatencyBareUdp)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000)->Repetitions(5);

// Keeps each benchmark's median and prints the ratios and the share of a 20 ms frame.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // The library may deliver single repetitions as well as aggregates. The median is what counts;
    // a single run only stands in until a median for that name arrives.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            // Skips the other aggregates, such as mean and standard deviation, which would
            // otherwise overwrite the time.
            if (r.run_type == Run::RT_Aggregate && !median) continue;
            std::string name = r.run_name.function_name;
            // Cases of one function are told apart by their arguments, giving keys such as
            // `BM_FrameLatencyBetweenPeerConnections/codec:1`.
            if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
            // Once a median has been stored, a single run may not replace it.
            if (!median && medians_.count(name)) continue;
            if (median) medians_.insert(name);
            ms_[name] = r.GetAdjustedRealTime() * quoralin::bench::unit_ms(r.time_unit);
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        constexpr double kFrameMs = 20.0;
        // Takes the stored milliseconds and prints microseconds. With 0.4 ms against 0.1 ms it
        // shows 400.0 us, 100.0 us baseline, ratio 4.00 and 2.00% of a frame. A missing name reads
        // as 0 and its line is left out, which also covers builds without the agent benchmarks.
        auto line = [&](const char* what, const char* a, const char* b) {
            const double x = ms_[a], y = ms_[b];
            if (x > 0 && y > 0)
                std::printf("%-34s %8.1f us, %8.1f us baseline, ratio %.2f, %.2f%% of a 20 ms frame\n", what, x * 1000, y * 1000,
                            x / y, 100.0 * x / kFrameMs);
        };
        std::printf("\n");
        line("encode + RTP + SRTP vs encode", "BM_EncodeAndSeal", "BM_OpusEncode");
        line("SRTP + RTP + decode vs decode", "BM_OpenAndDecode", "BM_OpusDecode");
        line("frame PCM to PCM vs bare UDP", "BM_FrameLatencyBetweenPeerConnections/codec:1", "BM_FrameLatencyBareUdp");
        line("packet track to track vs bare UDP", "BM_FrameLatencyBetweenPeerConnections/codec:0", "BM_FrameLatencyBareUdp");
        // The agent cases are set against the direct peer connection and not against bare UDP, so
        // the ratio shows what the agent's path, or the relay, adds to the same media work.
        line("frame PCM to PCM, agent host pair", "BM_FrameLatencyOverTheAgent/codec:1/relay:0",
             "BM_FrameLatencyBetweenPeerConnections/codec:1");
        line("frame PCM to PCM, agent TCP relay", "BM_FrameLatencyOverTheAgent/codec:1/relay:1",
             "BM_FrameLatencyBetweenPeerConnections/codec:1");
    }

private:
    // Time in milliseconds by function name and arguments.
    std::map<std::string, double> ms_;
    // Names whose entry in `ms_` is already a median.
    std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
#ifdef QUORALIN_BENCH_AGENT
    // coturn and the agents stay inside a namespace of their own where the process may make one.
    std::printf("agents run on the %s\n", quoralin::bench::enter_loopback_namespace());
#endif
    // Comes after the namespace has been entered, so the sockets and the TURN server created by
    // the benchmarks belong to it. The ratios need no call here, because the library calls
    // `Finalize` at the end of the run.
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

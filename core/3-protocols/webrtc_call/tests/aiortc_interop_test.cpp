// Our peer connection, ICE agent, DTLS-SRTP and Opus pipeline against an independent WebRTC
// implementation (Debian's python3-aiortc, driven through its public API by webrtc_peer.py),
// in both offer directions: each side sends a 1 kHz tone and each must hear 1 kHz. Runs in the
// private network namespace the binary makes at start, on its veth address.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_pair.hpp"
#include "support/netns.hpp"
#include "tone_call.hpp"

// POSIX leaves declaring this to the program; posix_spawn below passes it on so the script gets
// our environment.
extern char** environ;

namespace quoralin::webrtc_call::test {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

constexpr double kTone = 1000;

// The peer script over two pipes, one JSON object a line.
class IndependentPeer {
public:
    // Leaves started() false when the pipes or the process cannot be created. Close-on-exec keeps
    // the original pipe ends out of the script, which receives just the copies on its standard
    // input and output. Otherwise it would hold the writing end of its own input and never see
    // that input end.
    IndependentPeer(const char* role, double frequency) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string python = QUORALIN_SYSTEM_PYTHON, script = QUORALIN_WEBRTC_PEER, role_arg = role;
        std::string tone = std::to_string(frequency);
        char* argv[] = {python.data(), script.data(), role_arg.data(), tone.data(), nullptr};
        if (posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Our copies of the script's ends must go too, or reading would not report the end of
        // output after the script exits.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        fcntl(from_, F_SETFL, fcntl(from_, F_GETFL) | O_NONBLOCK);
    }
    // Closes the script's input, then gives it up to 200 waits of 25 ms, about five seconds, to
    // finish before killing it.
    ~IndependentPeer() {
        if (to_ >= 0) close(to_);  // the script ends when its input does
        if (pid_ > 0) {
            // Its last lines are read and dropped, so it never writes into a closed pipe.
            int status = 0;
            for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
                while (poll()) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            // Zero means the child is still running. If the loop above already collected it, this
            // gives -1 and no signal is sent to a process id that may have been reused.
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        if (from_ >= 0) close(from_);
    }
    bool started() const { return pid_ > 0; }

    void send(const Json& message) {
        const std::string line = message.dump() + "\n";
        // A fatal assertion needs a void function, which is why send() returns nothing.
        ASSERT_EQ(write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // The next whole line the peer wrote, if one is there; never waits.
    std::optional<Json> poll() {
        char chunk[8192];
        ssize_t n;
        while ((n = read(from_, chunk, sizeof chunk)) > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
        // An unfinished line stays in the buffer for a later call, and if several lines came at
        // once each call returns one.
        const auto nl = buffer_.find('\n');
        if (nl == std::string::npos) return std::nullopt;
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        // Bad JSON gives a discarded value instead of an exception; the caller has to check for
        // it.
        return Json::parse(line, nullptr, false);
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

// Limits candidates to IPv4 UDP on the interface q0, so the call cannot take another path.
media::AgentSettings veth_only() {
    media::AgentSettings s;
    s.mdns_mode = ice::agent::MulticastDnsMode::Disabled;
    s.network_types = {ice::NetworkType::Udp4};
    s.interface_filter = std::make_shared<ice::agent::InterfaceFilter>([](const std::string& name) { return name == "q0"; });
    return s;
}

// What one call produced, gathered for checking after both audio threads have ended.
struct Outcome {
    bool connected = false;
    std::vector<std::string> peer_states;
    std::optional<double> peer_heard;
    std::vector<std::vector<float>> played;
    std::vector<std::string> log;
};

// Runs a whole call in either direction and returns what was observed. The script always takes the
// opposite role: when we offer, it is started with "answer". Failed steps are recorded as
// non-fatal expectations, so the clean-up at the end still runs and joins the threads.
Outcome call_independent_peer(bool we_offer) {
    Outcome out;
    IndependentPeer peer(we_offer ? "answer" : "offer", kTone);
    EXPECT_TRUE(peer.started()) << "cannot start " << QUORALIN_SYSTEM_PYTHON;
    if (!peer.started()) return out;

    ice::rt::Runtime rt;
    asio::io_context& io = *static_cast<asio::io_context*>(rt.native_io());
    media::InterceptorRegistry interceptors;
    EXPECT_TRUE(interceptors.register_default_interceptors(media::test::default_engine()));
    media::Api api(media::test::default_engine(), interceptors, media::make_agent_ice_factory(rt, veth_only()));
    auto pc = *api.new_peer_connection(io.get_executor(), media::Configuration{});
    auto track = media::test::opus_track();
    auto sender = *pc->add_track(track);
    auto seen = std::make_shared<media::test::Observed>();
    media::test::observe(*pc, seen);
    // Gathering is complete when the latest candidate reported is the empty one.
    auto gathered = [&] { return !seen->candidates.empty() && !seen->candidates.back(); };

    // What the peer says while the call runs.
    std::optional<Json> description;
    // Drains the lines that have arrived and tells whether a description is among all those seen
    // so far. It also serves as a condition to wait on, and is called again later to collect
    // states and the heard frequency.
    auto listen = [&] {
        while (auto message = peer.poll()) {
            if (message->is_discarded()) continue;
            if (message->contains("sdp")) description = *message;
            if (message->contains("state")) out.peer_states.push_back(message->at("state").get<std::string>());
            if (message->contains("heard")) out.peer_heard = message->at("heard").get<double>();
        }
        return description.has_value();
    };

    // Our side plays what it hears into a fake player and sends the tone from a fake microphone.
    auto running = make_flag(true);
    auto muted = make_flag(false);
    auto speaking = make_flag(false);
    // The audio threads log from outside the main thread. They refer to this mutex and to `out`,
    // so they must be joined before the function returns.
    std::mutex log_mutex;
    CallLog call_log = [&](std::string_view line) {
        std::lock_guard lock(log_mutex);
        out.log.emplace_back(line);
    };
    using Payload = std::vector<std::uint8_t>;
    auto devices = std::make_shared<FakeAudioDevices>();
    devices->microphone.config = {44100, 2};
    devices->microphone.real_time = true;
    // Samples are interleaved for two channels, so halving the index gives both the same point of
    // the wave: samples 6 and 7 are both frame 3.
    devices->microphone.sample = [](std::uint64_t i) { return tone(kTone, 44100, i / 2); };
    auto [playback_tx, playback_rx] = make_channel<Payload>(kPlaybackChannelCapacity);
    std::thread playback(playback_thread_main, running, speaking, std::move(playback_rx), running, devices, call_log);
    pc->on_track([&io, tx = playback_tx](std::shared_ptr<media::RemoteTrack> remote) -> asio::awaitable<void> {
        asio::co_spawn(io, remote_track_reader_task(std::move(remote), tx), asio::detached);
        co_return;
    });
    playback_tx.release();
    asio::co_spawn(io, rtcp_reader_task(sender), asio::detached);
    auto [capture_tx, capture_rx] = make_channel<Payload>(kCaptureChannelCapacity);
    std::thread capture(capture_thread_main, running, muted, std::move(capture_tx), running, devices, call_log);
    asio::co_spawn(io, audio_sender_task(running, std::move(capture_rx), track), asio::detached);

    // Whole descriptions both ways: ours once our candidates are gathered, the peer's with its own.
    const Status negotiated = media::test::run_task(io, [&]() -> asio::awaitable<Status> {
        // When the peer offers there is nothing to negotiate yet, and this succeeds at once.
        if (we_offer) {
            auto offer = co_await pc->create_offer();
            if (!offer) co_return fail(offer.error());
            if (auto ok = co_await pc->set_local_description(*offer); !ok) co_return ok;
        }
        co_return Status{};
    }());
    EXPECT_TRUE(negotiated) << negotiated.error().full();
    if (we_offer) {
        // Candidates are not sent one by one, so the description is read only after gathering,
        // when it contains them all.
        EXPECT_TRUE(media::test::run_until(io, gathered));
        peer.send({{"type", "offer"}, {"sdp", pc->local_description()->sdp}});
    }
    EXPECT_TRUE(media::test::run_until(io, listen)) << "the peer sent no description";
    if (description) {
        const std::string sdp = description->at("sdp").get<std::string>();
        EXPECT_EQ(description->at("type").get<std::string>(), we_offer ? "answer" : "offer");
        auto theirs = we_offer ? media::SessionDescription::answer(sdp) : media::SessionDescription::offer(sdp);
        EXPECT_TRUE(theirs) << sdp;
        if (theirs) {
            // The coroutine uses the lambda's captures, and the lambda is a temporary. It lives
            // until this full statement ends, so run_task must finish the coroutine within it.
            const Status answered = media::test::run_task(io, [&]() -> asio::awaitable<Status> {
                if (auto ok = co_await pc->set_remote_description(*theirs); !ok) co_return ok;
                // As the offering side we are done once the answer is applied; otherwise our own
                // answer is made from the offer just set.
                if (we_offer) co_return Status{};
                auto answer = co_await pc->create_answer();
                if (!answer) co_return fail(answer.error());
                co_return co_await pc->set_local_description(*answer);
            }());
            EXPECT_TRUE(answered) << answered.error().full() << "\n" << sdp;
            if (!we_offer && answered) {
                EXPECT_TRUE(media::test::run_until(io, gathered));
                peer.send({{"type", "answer"}, {"sdp", pc->local_description()->sdp}});
            }
            // Listening inside the condition records the states the peer reports while connecting.
            out.connected = media::test::run_until(io, [&] {
                listen();
                return pc->connection_state() == media::PeerConnectionState::connected;
            });
            if (out.connected) {
                EXPECT_TRUE(media::test::run_until(io, [&] {
                    listen();
                    // Waits for both directions: 60 buffers played on our side and a frequency
                    // reported by the peer.
                    return devices->player->appended_count() >= 60 && out.peer_heard.has_value();
                })) << devices->player->appended_count() << " buffers played";
            }
            if (!out.connected) ADD_FAILURE() << media::to_string(pc->connection_state()) << " " << pc->failure();
        }
    }

    // The flag is cleared before the joins because the audio threads run until it drops. The
    // played buffers are copied only after both have ended.
    running->store(false);
    EXPECT_TRUE(media::test::run_task(io, pc->close()));
    capture.join();
    playback.join();
    std::lock_guard lock(devices->player->mutex);
    out.played = devices->player->appended;
    return out;
}

// The fatal checks come where later ones would be meaningless or would read an empty optional. The
// log must be empty, so a single line from the audio threads fails the test; front() is evaluated
// only in that failing case.
void expect_tone_both_ways(const Outcome& call) {
    ASSERT_TRUE(call.connected);
    EXPECT_NE(std::find(call.peer_states.begin(), call.peer_states.end(), "connected"), call.peer_states.end());
    EXPECT_TRUE(call.log.empty()) << call.log.front();
    ASSERT_TRUE(call.peer_heard) << "the peer heard nothing";
    ::testing::Test::RecordProperty("peer_heard_hz", std::to_string(*call.peer_heard));
    // Accepts 995 to 1005 Hz.
    EXPECT_NEAR(*call.peer_heard, kTone, 5);
    expect_tone(call.played, kTone);
}

TEST(CallInterop, WeOfferToAnIndependentPeerAndTheToneCrossesBothWays) {
    if (!ice_test::netns::available()) GTEST_SKIP() << "no private network namespaces: " << ice_test::netns::unavailable_reason();
    signal(SIGPIPE, SIG_IGN);  // a peer that died shows as a failed write, not a killed test
    expect_tone_both_ways(call_independent_peer(true));
}

// The reverse direction: the script offers first, and we answer after applying its description.
TEST(CallInterop, AnIndependentPeerOffersAndTheToneCrossesBothWays) {
    if (!ice_test::netns::available()) GTEST_SKIP() << "no private network namespaces: " << ice_test::netns::unavailable_reason();
    signal(SIGPIPE, SIG_IGN);
    expect_tone_both_ways(call_independent_peer(false));
}

}  // namespace
}  // namespace quoralin::webrtc_call::test

// The script started by the tests inherits the namespaces entered here, which puts both ends of
// the call on the same private network.
int main(int argc, char** argv) {
    // Before gtest or anything else starts a thread.
    ice_test::netns::enter_private_namespaces();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

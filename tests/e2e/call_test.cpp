// A voice call between the two real windows, each with a sound server of its own (a null sink
// and a sine source): A presses the call button, B's window shows the incoming call and B
// answers with the pointer, each hears the other's tone, then A hangs up. The call layer is
// kept as screenshots in each state; what each side sent is checked in its store.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>

#include <quoralin/audio_testing/pulse_gtest.hpp>
#include <quoralin/audio_testing/signal_measure.hpp>

#include "session.hpp"

namespace {

using namespace quoralin::testing::e2e;
using quoralin::testing::Desktop;
using quoralin::testing::TempFolder;

// The chat header's call button, and the call card's controls at the window's start size:
// while ringing, answer and decline; during the call, microphone and end.
constexpr Spot kCallButton{1096, 33};
constexpr Spot kAnswerControl{545, 523};
constexpr Spot kEndControl{635, 551};

constexpr std::uint32_t kToneAtA = 1000;
constexpr std::uint32_t kToneAtB = 700;

int call_events(const Client& c, const std::string& kind) {
    int n = 0;
    for (const auto& m : c.messages()) n += m.content_kind == kind;
    return n;
}

// What reached `sink` for `seconds`: the other side's tone, well above another pitch.
void expect_heard(quoralin::testing::PulseDaemon& sound, std::uint32_t hz, const char* who) {
    quoralin::testing::SourceRecorder heard(sound.server(), sound.monitor_name(), 48000);
    ASSERT_TRUE(heard.wait_started(5s)) << heard.error();
    std::this_thread::sleep_for(4s);
    const auto samples = heard.stop();
    ASSERT_FALSE(samples.empty());
    // The tone arrives at the level of the sine said (half scale): the median of 100 ms blocks,
    // so the start and end of the recording around it do not count.
    std::vector<double> blocks;
    for (std::size_t i = 0; i + 4800 <= samples.size(); i += 4800)
        blocks.push_back(quoralin::testing::rms(std::span(samples).subspan(i, 4800)));
    ASSERT_FALSE(blocks.empty());
    std::nth_element(blocks.begin(), blocks.begin() + blocks.size() / 2, blocks.end());
    const double level_db = 20 * std::log10(std::max(blocks[blocks.size() / 2], 1e-9) / (0.5 / std::sqrt(2.0)));
    EXPECT_NEAR(level_db, 0.0, 1.0) << who << " hears the tone at " << level_db << " dB of what was said";
    EXPECT_GT(quoralin::testing::peak(samples), 0.02f) << who << " hears something";
    EXPECT_GT(quoralin::testing::tone_power(samples, 48000, hz), 20 * quoralin::testing::tone_power(samples, 48000, 1500))
        << who << " hears the other side's " << hz << " Hz";
}

// An address the ICE agent gathers a host candidate on: up, and not loopback, which it leaves out.
bool has_routable_address() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* i = list; i && !found; i = i->ifa_next)
        found = i->ifa_addr && i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_UP) && !(i->ifa_flags & IFF_LOOPBACK);
    freeifaddrs(list);
    return found;
}

// Placed, rung and answered with the pointer. The ICE agent leaves loopback addresses out of
// its host candidates, so the windows meet on an address of the veth pair that ctest's
// e2e_call_tests sets up in a network namespace of its own (e2e/routed-network-namespace). A
// call needs at least one ICE server in the server's ice-config, or it fails at once; the host
// candidates connect, so the STUN address answering nothing is enough.
TEST(Calls, OneToOneBetweenTheTwoWindows) {
    ASSERT_TRUE(has_routable_address()) << "no IPv4 address besides loopback for the call's host candidates: run it "
                                           "through tests/e2e/routed-network-namespace, as ctest's e2e_call_tests does";
    quoralin::testing::PulseDaemonOptions at_a;
    at_a.source_frequency = kToneAtA;
    quoralin::testing::PulseDaemonOptions at_b;
    at_b.source_frequency = kToneAtB;
    QUORALIN_START_PULSE(sound_a, at_a);
    QUORALIN_START_PULSE(sound_b, at_b);

    TempFolder root("quoralin-e2e-call");
    Server server(root.path() / "server");
    ASSERT_TRUE(server.start({"--stun-url", "stun:127.0.0.1:3478"}));
    Desktop screen;
    Client a("Anna", root.path() / "a", server.ca(), 0);
    Client b("Boris", root.path() / "b", server.ca(), 1200);
    a.set_env("PULSE_SERVER", sound_a.server());
    b.set_env("PULSE_SERVER", sound_b.server());
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(activate_and_open_chat(server, a, b, false));
    // B gets the chat with a first message and opens it: an offer rings only in the open chat.
    a.click(kComposer);
    a.type("Calling you now");
    a.key("Return");
    ASSERT_TRUE(eventually([&] { return b.count_of("Calling you now") == 1; }, 30s));
    b.click(kFirstRow);
    std::this_thread::sleep_for(1s);

    a.click(kCallButton);
    ASSERT_TRUE(eventually([&] { return call_events(a, "call_offer") == 1; }, 20s)) << "A places the call";
    std::this_thread::sleep_for(800ms);
    screen.screenshot(shots_folder() / "call-01-dialing.png");
    ASSERT_TRUE(eventually([&] { return call_events(b, "call_offer") == 1; }, 30s)) << "B receives the offer";
    std::this_thread::sleep_for(1500ms);  // the window's reload finds the offer and shows the call layer
    screen.screenshot(shots_folder() / "call-02-incoming.png");

    b.click(kAnswerControl);
    ASSERT_TRUE(eventually([&] { return call_events(a, "call_answer") == 1; }, 30s)) << "B's answer reaches A";
    std::this_thread::sleep_for(3s);  // ICE and the DTLS handshake
    screen.screenshot(shots_folder() / "call-03-connected.png");
    expect_heard(sound_b, kToneAtA, "B");
    expect_heard(sound_a, kToneAtB, "A");
    screen.screenshot(shots_folder() / "call-04-talking.png");

    a.click(kEndControl);
    ASSERT_TRUE(eventually([&] { return call_events(b, "call_hangup") == 1; }, 30s)) << "A's hang-up reaches B";
    std::this_thread::sleep_for(1500ms);
    screen.screenshot(shots_folder() / "call-05-ended.png");

    a.stop();
    b.stop();
    server.stop();
}

}  // namespace

// Call sessions against the real local account server: two sides, each on its own thread with
// its own runtime, ICE agent on loopback and fake sound devices, signalling through the
// server's relay. Then the failures the server can be made to cause, with the sessions' clock
// moved by the test where a limit is long.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <quoralin/call_crypto/call_keys.hpp>
#include <quoralin/ice/rt/runtime.hpp>
#include <quoralin/media_ice/agent_ice.hpp>

#include "fake_devices.hpp"
#include "quoralin/webrtc_call/session.hpp"
#include "quoralin/webrtc_call/signaling.hpp"
#include "server_harness.hpp"
#include "tone.hpp"

namespace quoralin::webrtc_call::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using server::test::Device;
using server::test::Harness;

// Restricts ICE to IPv4 UDP on the interface named "lo". Loopback has to be switched on as well as
// let through by the filter, and with mDNS disabled the candidates carry plain addresses.
media::AgentSettings loopback() {
    media::AgentSettings s;
    s.mdns_mode = ice::agent::MulticastDnsMode::Disabled;
    s.network_types = {ice::NetworkType::Udp4};
    s.include_loopback = true;
    s.interface_filter = std::make_shared<ice::agent::InterfaceFilter>([](const std::string& name) { return name == "lo"; });
    return s;
}

// The list must not be empty, because a session that gets no servers ends with an error, as
// CallSessionsNoServers shows. This single URL is also why the sessions log "servers=1".
server::Config with_stun() {
    server::Config c;
    // Nothing answers there: gathering passes it over and the host candidates carry the call.
    c.ice.stun_urls = {"stun:127.0.0.1:9"};
    return c;
}

// Polls every 10 ms on the caller's thread, so done must read atomics or take the lock of whatever
// it looks at. The condition is tested before the deadline, so it is checked at least once even
// with a zero limit.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// One side of a call: its session on a thread of its own, as the call worker runs it.
class Side {
public:
    // A tone_hz of 0 gives a microphone that still delivers samples, all of them silent. Tests
    // that don't listen to the audio use that.
    Side(Harness& h, Device device, double tone_hz) : h_(h), device_(std::move(device)) {
        devices->microphone.config = {48000, 1};
        devices->microphone.real_time = true;
        devices->microphone.sample = [tone_hz](std::uint64_t i) { return tone_hz > 0 ? tone(tone_hz, 48000, i) : 0.0f; };
    }
    // The thread's lambdas use this object's members, so it has to be joined before they are
    // destroyed. Clearing running first makes a session that is still going hang up instead of
    // keeping the join waiting. A side that was not started has nothing to join.
    ~Side() {
        flags.running->store(false);
        if (thread_.joinable()) thread_.join();
    }

    // Copies the inputs into a new thread and runs the whole session there. The copied flags share
    // their atomics with the member, which is how a test hangs up or mutes through flags while the
    // session runs. Call it at most once per Side: assigning to a thread that is still joinable
    // terminates the program.
    void start(const records::CallOfferContent& key, const Device& peer, bool initiator) {
        SessionInputs in;
        in.access_token = device_.access_token;
        in.call_key = key;
        in.service_origin = "https://localhost:" + std::to_string(h_.port());
        in.flags = flags;
        in.own_device_id = *records::Uuid::parse(device_.device_id);
        in.peer_device_id = *records::Uuid::parse(peer.device_id);
        in.is_initiator = initiator;
        thread_ = std::thread([this, in] {
            // The pool is declared outside the inner block so that it outlives the environment
            // pointing to it and the runtime. It is joined after both are gone.
            BlockingPool pool;
            {
                CallEnvironment env;
                env.devices = devices;
                env.log = [this](std::string_view line) {
                    std::lock_guard lock(mutex_);
                    log_.emplace_back(line);
                };
                // A manual clock moves only when the test moves it.
                env.clock = [this, base = std::chrono::steady_clock::now()] {
                    // With the manual clock, the time is the thread's start plus offset_s: an
                    // offset of 44 reads as exactly 44 s, however long the test really takes.
                    // Otherwise the offset is added to the real clock, and it stays 0 unless a
                    // test sets it.
                    return (manual_clock ? base : std::chrono::steady_clock::now()) + std::chrono::seconds(offset_s.load());
                };
                env.pool = &pool;
                env.ca_file = h_.ca().string();
                ice::rt::Runtime rt;
                env.ice_factory = media::make_agent_ice_factory(rt, loopback());
                // The session is spawned on the runtime's own io_context, so the loop below drives
                // both it and the ICE agent on this one thread.
                auto& io = *static_cast<asio::io_context*>(rt.native_io());
                std::atomic<bool> done = false;
                asio::co_spawn(io, run_webrtc_session(in, env), [&](std::exception_ptr e, Status s) {
                    // An exception leaving the coroutine is turned into a failed Status, so a test
                    // sees it as a result with the text "panic".
                    set_result(e ? Status(fail("panic")) : s);
                    done = true;
                });
                while (!done) rt.run_for(20ms);
            }
            pool.join();
            // Set last, after the result is stored and the pool is joined. Once a test sees
            // finished, result() has a value.
            finished = true;
        });
    }

    // Empty while the session runs. A value means no more than that the session ended; the Status
    // inside tells whether it ended cleanly, so tests check result().value() and not result()
    // itself.
    std::optional<Status> result() const {
        std::lock_guard lock(mutex_);
        return result_;
    }
    // Matches whole lines exactly, so a prefix or a part of a line is not found.
    bool logged(const std::string& line) const {
        std::lock_guard lock(mutex_);
        return std::find(log_.begin(), log_.end(), line) != log_.end();
    }
    // Returns a copy, which callers can walk without the lock while the session goes on logging.
    std::vector<std::string> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    // True means the session ended, with or without an error. Some tests expect false here, to
    // show that it is still running.
    bool wait_result(std::chrono::milliseconds limit = 20s) const {
        return wait_for([&] { return finished.load(); }, limit);
    }

    CallFlags flags;
    std::shared_ptr<FakeAudioDevices> devices = std::make_shared<FakeAudioDevices>();
    // Written by the test while the session's thread reads it through the clock, hence atomic.
    std::atomic<std::int64_t> offset_s{0};
    // Set this before start(): it is a plain bool that the session's thread reads without a lock.
    bool manual_clock = false;
    std::atomic<bool> finished{false};

private:
    void set_result(Status s) {
        std::lock_guard lock(mutex_);
        result_ = std::move(s);
    }
    Harness& h_;
    Device device_;
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
    std::optional<Status> result_;
    std::thread thread_;
};

std::string describe(const Side& s) {
    std::string out = s.result() ? (*s.result() ? "ok" : s.result()->error().message()) : "running";
    for (const auto& line : s.log()) out += "\n  " + line;
    return out;
}

// The frequency most 20 ms buffers past the start carry.
double heard_frequency(const PlayerRecord& player) {
    std::lock_guard lock(player.mutex);
    // 960 samples at 48000 Hz make 20 ms. Buffers of another size, and those with an rms of 0.05
    // or less, have no vote, so silence can't pull the estimate away.
    std::vector<double> f;
    for (std::size_t i = 10; i < player.appended.size(); ++i)
        if (player.appended[i].size() == 960 && rms(player.appended[i]) > 0.05)
            f.push_back(estimate_frequency(player.appended[i], 48000));
    // Zero means there is not enough sound yet; callers poll until the value is above zero. From
    // ten buffers on, the median is returned, so a few bad estimates don't shift it.
    if (f.size() < 10) return 0;
    std::sort(f.begin(), f.end());
    return f[f.size() / 2];
}

// Gives each test its own server with two activated devices in a direct conversation, and one call
// key that both sides of a call share.
class CallSessions : public ::testing::Test {
protected:
    void SetUp() override {
        a = h.activate("Alice");
        b = h.activate("Bob");
        h.publish_identity(a);
        h.publish_identity(b);
        conversation = h.create_direct(a, b);
        key = crypto::create_call_key(*records::Uuid::parse(conversation));
    }
    Harness h{with_stun()};
    Device a, b;
    std::string conversation;
    records::CallOfferContent key;
};

TEST_F(CallSessions, BothSidesConnectHearEachOtherAndHangUp) {
    // The two tones differ so that the test can tell the directions apart: a side that heard its
    // own microphone would fail. The tolerances below are 2 % of each tone, 20 Hz for 1000 and 12
    // Hz for 600.
    Side caller(h, a, 1000), callee(h, b, 600);
    caller.start(key, b, true);
    callee.start(key, a, false);
    ASSERT_TRUE(wait_for([&] { return caller.flags.call_connected->load() && callee.flags.call_connected->load(); }))
        << describe(caller) << "\n----\n" << describe(callee);
    ASSERT_TRUE(wait_for([&] { return heard_frequency(*callee.devices->player) > 0 && heard_frequency(*caller.devices->player) > 0; }));
    EXPECT_NEAR(heard_frequency(*callee.devices->player), 1000, 20);
    EXPECT_NEAR(heard_frequency(*caller.devices->player), 600, 12);
    EXPECT_TRUE(callee.flags.peer_speaking->load() || callee.devices->player->appended_count() > 0);

    // Muting is announced to the peer.
    caller.flags.local_muted->store(true);
    EXPECT_TRUE(wait_for([&] { return callee.flags.peer_muted->load(); }, 5s)) << describe(caller) << "\n---\n" << describe(callee);

    // The caller hangs up: its goodbye ends the callee's session too, both cleanly.
    caller.flags.running->store(false);
    // Both waits come before the results are read, because value() throws on the empty optional of
    // a session that is still running.
    ASSERT_TRUE(caller.wait_result());
    ASSERT_TRUE(callee.wait_result());
    EXPECT_TRUE(caller.result().value()) << caller.result()->error().message();
    EXPECT_TRUE(callee.result().value()) << callee.result()->error().message();
    for (const Side* s : {&caller, &callee}) {
        // The test cleared running for the caller alone, so a false value on the callee was set by
        // its session.
        EXPECT_FALSE(s->flags.running->load());
        EXPECT_FALSE(s->flags.peer_speaking->load());
        EXPECT_TRUE(s->logged("WebRTC signaling socket connected"));
        EXPECT_TRUE(s->logged("WebRTC peer state: connected"));
        EXPECT_TRUE(s->logged("WebRTC session stopped cleanly"));
        EXPECT_TRUE(s->logged("WebRTC ICE configuration received; servers=1"));
    }
    EXPECT_TRUE(caller.logged("WebRTC session starting; role=initiator"));
    EXPECT_TRUE(callee.logged("WebRTC session starting; role=answerer"));
    // The goodbye reaches the callee by the relayed hangup or, when the server relays it late,
    // by the caller's DTLS close_notify, which travels straight over loopback.
    EXPECT_TRUE(callee.logged("WebRTC signal received: hangup") || callee.logged("WebRTC peer state: Closed"))
        << describe(callee);
    // The answerer announces itself with ready, and the initiator's offer goes the other way.
    // These lines show that each arrived, not in which order.
    EXPECT_TRUE(caller.logged("WebRTC signal received: ready"));
    EXPECT_TRUE(callee.logged("WebRTC signal received: offer"));
}

TEST_F(CallSessions, IceConfigurationFailures) {
    struct Case {
        nlohmann::json fault;
        std::string prefix;
    };
    // Each fault has a count of 1, so one session uses it up and the next case starts afresh. The
    // malformed reply is matched on the prefix alone, leaving the rest of the text open.
    const Case cases[] = {
        {{{"route", "GET /v1/calls/ice-config"}, {"status", 401}, {"count", 1}}, "ICE config: HTTP status 401"},
        {{{"route", "GET /v1/calls/ice-config"}, {"status", 503}, {"count", 1}}, "ICE config: HTTP status 503"},
        {{{"route", "GET /v1/calls/ice-config"}, {"malformed", true}, {"count", 1}}, "ICE config: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault.dump());
        h.script_fault(c.fault);
        Side caller(h, a, 0);
        caller.start(key, b, true);
        ASSERT_TRUE(caller.wait_result());
        ASSERT_FALSE(caller.result().value());
        // rfind from position 0 looks at the start of the string and nowhere else, so this is a
        // test for a prefix.
        EXPECT_EQ(caller.result()->error().message().rfind(c.prefix, 0), 0u) << caller.result()->error().message();
        // The configuration is fetched before the signalling socket is opened, so a failure there
        // leaves no trace of a connection.
        EXPECT_FALSE(caller.logged("WebRTC signaling socket connected"));
        EXPECT_FALSE(caller.flags.running->load());
    }
}

// Stands outside the fixture because it needs a server with an empty ICE list. No conversation is
// created, so the key is made for a random id.
TEST(CallSessionsNoServers, EmptyIceConfigurationEndsTheSession) {
    Harness h;  // no STUN or TURN configured
    auto a = h.activate("Alice"), b = h.activate("Bob");
    Side caller(h, a, 0);
    caller.start(crypto::create_call_key(records::Uuid::random_v4()), b, true);
    ASSERT_TRUE(caller.wait_result());
    ASSERT_FALSE(caller.result().value());
    EXPECT_EQ(caller.result()->error().message(), "Сервер не вернул STUN/TURN");
}

// A relay that closes the socket ends the session with a good Status, unlike one that stays open
// and stops answering pings, which is reported as an error.
TEST_F(CallSessions, RelayClosingEndsTheCallQuietly) {
    h.script_fault({{"route", "GET /v2/ws"}, {"close_after_ms", 300}, {"count", 1}});
    Side caller(h, a, 0);
    caller.start(key, b, true);
    ASSERT_TRUE(caller.wait_result());
    EXPECT_TRUE(caller.result().value()) << caller.result()->error().message();
    EXPECT_TRUE(caller.logged("WebRTC signaling socket connected"));
    EXPECT_FALSE(caller.flags.call_connected->load());
}

TEST_F(CallSessions, TimeLimitsOnTheSessionsClock) {
    struct Case {
        const char* name;
        bool stall_server;  // accepts the socket, then answers nothing, not even pings
        std::int64_t quiet_s, ending_s;
        const char* text;
    };
    // Each pair of times brackets a limit: the session must still run at quiet_s and have ended at
    // ending_s. The limit on unanswered pings therefore lies between 44 and 46 s, and the one on
    // connecting between 59 and 61 s.
    const Case cases[] = {
        {"unanswered pings", true, 44, 46, "Потеряна связь с сервером звонков"},
        {"peer never connects", false, 59, 61, "Не удалось установить звонок за 60 секунд"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stall_server) h.script_fault({{"route", "GET /v2/ws"}, {"stall", true}, {"count", 1}});
        Side caller(h, a, 0);
        caller.manual_clock = true;
        caller.start(key, b, true);
        ASSERT_TRUE(wait_for([&] { return caller.logged("WebRTC signaling socket connected"); }));
        // Forward in steps, so pings go out and (unless stalled) pongs come back on the way.
        for (std::int64_t t = 5; t < c.quiet_s; t += 3) {
            // A single jump to 59 s could trip the ping limit before the connect limit is reached.
            // The steps are 5, 8 and so on up to 41 or 56, and each sleep gives the session real
            // time to exchange pings at the new hour of its clock.
            caller.offset_s = t;
            std::this_thread::sleep_for(150ms);
        }
        caller.offset_s = c.quiet_s;
        // This wait is meant to time out. It leaves the session 600 ms to act on the new time, so
        // ending too early would be caught.
        EXPECT_FALSE(caller.wait_result(600ms)) << describe(caller);
        caller.offset_s = c.ending_s;
        ASSERT_TRUE(caller.wait_result()) << describe(caller);
        ASSERT_FALSE(caller.result().value());
        EXPECT_EQ(caller.result()->error().message(), c.text);
    }
}

TEST_F(CallSessions, HangingUpWhileTheServerIsDeafEndsWithinTheGoodbyeBounds) {
    h.script_fault({{"route", "GET /v2/ws"}, {"stall", true}, {"count", 1}});
    Side caller(h, a, 0);
    caller.start(key, b, true);
    ASSERT_TRUE(wait_for([&] { return caller.logged("WebRTC signaling socket connected"); }));
    caller.flags.running->store(false);
    // The goodbye and the close are bounded at 2 s each; the server would hold the socket for minutes.
    ASSERT_TRUE(caller.wait_result(10s)) << describe(caller);
    // Hanging up counts as a clean end even when the server gives no reply to the goodbye.
    EXPECT_TRUE(caller.result().value()) << caller.result()->error().message();
}

// The test speaks for Bob on a socket of its own, sealing with his device id.
class FakePeer {
public:
    // Connects at once and leaves the outcome in connected, which a test must check before
    // sending.
    FakePeer(Harness& h, const Device& me, const Device& peer, const records::CallOfferContent& key)
        : ws_(h.port(), h.ca()), key_(key), me_(*records::Uuid::parse(me.device_id)),
          peer_(*records::Uuid::parse(peer.device_id)) {
        connected = ws_.connect(me.access_token);
    }
    // Seals under this peer's own id and addresses the envelope to the other side. The counter
    // belongs to the object, so its frames carry rising sequence numbers over all sends. False
    // means that either the sealing or the sending failed.
    bool send(const Signal& s) {
        auto frame = seal_signal(key_, me_, sequence_, s);
        return frame && ws_.send_text(*outgoing_envelope(key_, peer_, *frame));
    }
    bool send_raw(const std::string& text) { return ws_.send_text(text); }
    bool connected = false;

private:
    server::test::WsClient ws_;
    records::CallOfferContent key_;
    records::Uuid me_, peer_;
    SendSequence sequence_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

TEST_F(CallSessions, EarlyCandidatesAreHeldUpToALimit) {
    FakePeer bob(h, b, a, key);
    ASSERT_TRUE(bob.connected);
    Side caller(h, a, 0);
    caller.start(key, b, true);
    ASSERT_TRUE(wait_for([&] { return caller.logged("WebRTC signaling socket connected"); }));
    // Frames that are not for this call count as activity and change nothing.
    ASSERT_TRUE(bob.send_raw("not an envelope"));
    for (int i = 0; i < 128; ++i)
        ASSERT_TRUE(bob.send(candidate_signal("candidate:" + std::to_string(i) + " 1 udp 1 127.0.0.1 9 typ host", "0", 0)));
    // Waits until the session has logged all 128 candidates; otherwise the check that it is still
    // running could pass before they had arrived.
    ASSERT_TRUE(wait_for([&] {
        const auto log = caller.log();
        return std::count(log.begin(), log.end(), "WebRTC signal received: ice_candidate") == 128;
    }));
    EXPECT_FALSE(caller.wait_result(300ms));
    // Bob sends no answer, so the candidates pile up. The first 128 are held, and this one, the
    // 129th, ends the call.
    ASSERT_TRUE(bob.send(candidate_signal("candidate:x 1 udp 1 127.0.0.1 9 typ host", std::nullopt, std::nullopt)));
    ASSERT_TRUE(caller.wait_result());
    ASSERT_FALSE(caller.result().value());
    EXPECT_EQ(caller.result()->error().message(), "Слишком много ICE-кандидатов до установки соединения");
}

TEST_F(CallSessions, SignalsThatEndTheCall) {
    struct Case {
        const char* name;
        std::function<bool(FakePeer&)> send;
        const char* text;  // nullptr: ends cleanly
    };
    // In the last case ready goes first, as it does from a real answerer. The sdp there is the
    // number 5, and a member that is not a string is treated like a missing one.
    const Case cases[] = {
        {"peer hangs up", [](FakePeer& p) { return p.send(hangup_signal()); }, nullptr},
        {"candidate without a line", [](FakePeer& p) { return p.send(Signal{{"kind", "ice_candidate"}}); }, "Нет ICE candidate"},
        {"answer without sdp",
         [](FakePeer& p) { return p.send(ready_signal()) && p.send(Signal{{"kind", "answer"}, {"sdp", 5}}); },
         "Нет SDP answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new call key for each case keeps the calls apart: a late frame from the case before
        // carries another call_id and is not taken for this call.
        const auto call = crypto::create_call_key(key.conversation_id);
        FakePeer bob(h, b, a, call);
        ASSERT_TRUE(bob.connected);
        Side caller(h, a, 0);
        caller.start(call, b, true);
        ASSERT_TRUE(wait_for([&] { return caller.logged("WebRTC signaling socket connected"); }));
        ASSERT_TRUE(c.send(bob));
        ASSERT_TRUE(caller.wait_result());
        if (c.text) {
            ASSERT_FALSE(caller.result().value());
            EXPECT_EQ(caller.result()->error().message(), c.text);
        } else {
            EXPECT_TRUE(caller.result().value()) << caller.result()->error().message();
        }
    }
}

}  // namespace
}  // namespace quoralin::webrtc_call::test

// The TURN client against a scripted server on the simulated network, with a manual clock: the
// credential exchange and its failures, retransmission, refreshes of the allocation, permissions
// and channels on time, the two forms of relayed data both ways, and what close frees and ends.
#include <gtest/gtest.h>

#include <quoralin/ice/net/sim_net.hpp>
#include <quoralin/ice/turn/client.hpp>

#include "support/fake_turn.hpp"

namespace {

using namespace quoralin::ice;
using namespace std::chrono_literals;
using ice_test::FakeTurn;
using stun::Class;
using stun::Method;

net::Interface iface(const char* ip) { return net::Interface{"eth0", {net::InterfaceAddr{*net::IpAddr::parse(ip), 24}}}; }

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Takes its arguments by value: a coroutine may run after the caller's temporaries are gone, and
// the copies, like `b`, live in its frame until the send has finished.
rt::Task<net::Result<std::size_t>> send_text(std::shared_ptr<turn::RelayConn> relay, std::string text, net::SocketAddr to) {
    const auto b = bytes(text);
    co_return co_await relay->send_to(b, to);
}

// Waits for one datagram and returns its payload as text with the peer it came from. A receive
// error is passed on, which is how the tests see a wait ended by a close or a lost allocation.
rt::Task<net::Result<std::pair<std::string, net::SocketAddr>>> recv_text(std::shared_ptr<turn::RelayConn> relay) {
    std::vector<std::uint8_t> buf(1500);
    auto r = co_await relay->recv_from(buf);
    if (!r) co_return tl::unexpected(r.error());
    co_return std::pair<std::string, net::SocketAddr>(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->n)),
                                                      r->from);
}

// Builds one client host and one server host on a simulated network. The members depend on each
// other in order: the runtime uses the clock, the world uses the runtime, and the hosts belong to
// the world.
class TurnClientSim : public ::testing::Test {
protected:
    rt::ManualClock clock;
    rt::Runtime rt{clock};
    std::shared_ptr<net::SimWorld> world = net::SimWorld::create(rt, 3);
    std::shared_ptr<net::Net> client_net = world->add_host("a", {iface("10.0.0.1")});
    std::shared_ptr<net::Net> server_net = world->add_host("turn", {iface("10.0.0.100")});
    const net::SocketAddr peer = *net::SocketAddr::parse("198.51.100.7:9000");
    std::uint16_t next_port = 3478;

    // Clients are closed first, while their servers can still answer the release, and each close
    // gets at most five seconds. Clients a test has already closed only return an error, which is
    // ignored. The final poll lets tasks that are still ready finish before the runtime goes away.
    ~TurnClientSim() override {
        for (auto& c : clients) rt.block_on(c->close(), 5s);
        clients.clear();
        servers.clear();
        rt.poll();
    }

    // Each call binds a new port, so several servers can run in one test. The reference stays
    // valid when more are added, because the vector holds pointers and growing it does not move
    // the servers.
    FakeTurn& server() {
        auto conn = server_net->bind_udp(net::SocketAddr(*net::IpAddr::parse("10.0.0.100"), next_port++));
        servers.push_back(std::make_unique<FakeTurn>(rt, *conn));
        return *servers.back();
    }

    // Creates a client with its own socket on a port the network picks, and keeps it in `clients`
    // so that the destructor closes it. Only the password varies, for the test in which the
    // credentials are refused.
    std::shared_ptr<turn::TurnClient> client(const FakeTurn& s, std::string password = "pass") {
        turn::ClientConfig cfg;
        cfg.server = s.addr().to_string();
        cfg.username = "user";
        cfg.password = std::move(password);
        cfg.conn = *client_net->bind_udp(*net::SocketAddr::parse("0.0.0.0:0"));
        cfg.net = client_net;
        auto c = rt.block_on(turn::TurnClient::create(rt, std::move(cfg)));
        EXPECT_TRUE(c && *c);
        clients.push_back(**c);
        return **c;
    }

    // The 60 s limit is well above the 15.8 s an unanswered request takes, so running into it
    // means the allocation hung. That is reported as a test failure, with a default error in place
    // of a result.
    turn::Result<std::shared_ptr<turn::RelayConn>> allocate(const std::shared_ptr<turn::TurnClient>& c) {
        auto r = rt.block_on(c->allocate(), 60s);
        EXPECT_TRUE(r.has_value()) << "the allocation did not end";
        return r ? std::move(*r) : tl::unexpected(turn::Error{});
    }

    // Seconds since `start` at which requests of the method arrived.
    static std::vector<double> times(const FakeTurn& s, Method m, rt::Instant start, Class cls = Class::Request) {
        // Arrival times at the server, in seconds. The tests compare them for equality, which
        // works because the clock moves only when told to and the simulated delivery adds no time.
        std::vector<double> out;
        for (const auto* seen : s.of(m, cls))
            out.push_back(std::chrono::duration<double>(seen->at - start).count());
        return out;
    }

    std::vector<std::unique_ptr<FakeTurn>> servers;
    std::vector<std::shared_ptr<turn::TurnClient>> clients;
};

TEST_F(TurnClientSim, AllocatesUnderTheLongTermCredentials) {
    auto& s = server();
    auto c = client(s);
    auto relay = allocate(c);
    ASSERT_TRUE(relay) << turn::describe(relay.error());
    EXPECT_EQ(*(*relay)->local_addr(), s.relayed);
    EXPECT_EQ(c->relayed_addr(), s.relayed);
    EXPECT_EQ(c->lifetime_seconds(), 600u);
    ASSERT_TRUE(c->mapped_addr());
    // There is no address translation between the two hosts, so the mapped address is the client's
    // own.
    EXPECT_EQ(c->mapped_addr()->ip.to_string(), "10.0.0.1");

    const auto allocates = s.of(Method::Allocate);
    ASSERT_EQ(allocates.size(), 2u);
    // First without credentials, then with the realm and nonce of the 401.
    EXPECT_FALSE(allocates[0]->msg.contains(stun::attr::Username));
    EXPECT_FALSE(allocates[0]->msg.contains(stun::attr::MessageIntegrity));
    EXPECT_TRUE(allocates[1]->authenticated);
    EXPECT_EQ(stun::get_text(allocates[1]->msg, stun::attr::Realm).value_or(""), "fake.test");
    EXPECT_EQ(stun::get_text(allocates[1]->msg, stun::attr::Nonce).value_or(""), "nonce-1");
    for (const auto* a : allocates) {
        // 17 is the IP protocol number of UDP, the transport asked for on the relayed side.
        EXPECT_EQ(stun::get_requested_transport(a->msg).value_or(0), 17);
        EXPECT_TRUE(a->msg.check_fingerprint());
    }
    // The authenticated attempt is a new transaction, not a retransmission of the first request.
    EXPECT_NE(allocates[0]->msg.transaction_id(), allocates[1]->msg.transaction_id());
}

// The request counts show where the client stops. One stale nonce costs three requests: without
// credentials, with them (438), then with the new nonce. A 401 to the credentials or a second 438
// ends the attempt instead of looping.
TEST_F(TurnClientSim, CredentialAndAllocationFailures) {
    struct Case {
        const char* name;
        std::function<void(FakeTurn&)> setup;
        std::string password;
        std::optional<turn::ErrorKind> error;  // none: allocated
        int code;
        std::size_t allocate_requests;
    } cases[] = {
        {"a 401 answer to the credentials too", [](FakeTurn& s) { s.unauthorized_always = true; }, "pass",
         turn::ErrorKind::ErrorResponse, 401, 2},
        {"a wrong password", [](FakeTurn&) {}, "wrong", turn::ErrorKind::ErrorResponse, 401, 2},
        {"one stale nonce is retried", [](FakeTurn& s) { s.stale_next = 1; }, "pass", std::nullopt, 0, 3},
        {"a second stale nonce is not", [](FakeTurn& s) { s.stale_next = 2; }, "pass", turn::ErrorKind::ErrorResponse, 438, 3},
        {"allocation mismatch",
         [](FakeTurn& s) {
             s.script = [](const stun::Message& req) -> std::optional<stun::Message> {
                 // An empty result leaves the request to the server's normal handling, so the
                 // first, unauthenticated request still gets its 401 and only the second meets the
                 // 437.
                 if (!req.contains(stun::attr::MessageIntegrity)) return std::nullopt;
                 return FakeTurn::error(req, 437, "", "");
             };
         },
         "pass", turn::ErrorKind::ErrorResponse, 437, 2},
        {"a success without integrity", [](FakeTurn& s) { s.omit_integrity = true; }, "pass", turn::ErrorKind::BadResponse, 0, 2},
        {"a success without a relayed address",
         [](FakeTurn& s) {
             s.script = [&s](const stun::Message& req) -> std::optional<stun::Message> {
                 if (!req.contains(stun::attr::MessageIntegrity)) return std::nullopt;
                 auto m = FakeTurn::reply(req, Class::SuccessResponse);
                 (void)m.add_message_integrity(stun::long_term_key(s.username, s.realm, s.password));
                 return m;
             };
         },
         "pass", turn::ErrorKind::BadResponse, 0, 2},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A new server for each case, so neither the behaviour set up nor the request count
        // carries over to the next.
        auto& s = server();
        k.setup(s);
        auto c = client(s, k.password);
        auto relay = allocate(c);
        if (!k.error) {
            EXPECT_TRUE(relay) << turn::describe(relay.error());
        } else {
            ASSERT_FALSE(relay);
            EXPECT_EQ(relay.error().kind, *k.error) << turn::describe(relay.error());
            EXPECT_EQ(relay.error().code, k.code);
        }
        EXPECT_EQ(s.count(Method::Allocate), k.allocate_requests);
    }
}

// The wait doubles from 200 ms up to 6.4 s between sends, which puts the seventh at 12.6 s. The
// client then waits 3.2 s more before giving up, at 15.8 s in all.
TEST_F(TurnClientSim, AnUnansweredRequestIsSentSevenTimesThenGivenUp) {
    auto& s = server();
    // A silent server still records what arrives, which is what times() reads below.
    s.silent = true;
    auto c = client(s);
    const rt::Instant start = rt.now();
    auto relay = allocate(c);
    ASSERT_FALSE(relay);
    EXPECT_EQ(relay.error().kind, turn::ErrorKind::Timeout);
    EXPECT_EQ(rt.now() - start, 15800ms);
    EXPECT_EQ(times(s, Method::Allocate, start), (std::vector<double>{0, 0.2, 0.6, 1.4, 3.0, 6.2, 12.6}));
}

TEST_F(TurnClientSim, RefreshesTheAllocationPermissionsAndChannelsOnTime) {
    auto& s = server();
    auto c = client(s);
    const rt::Instant start = rt.now();
    auto relay = allocate(c);
    ASSERT_TRUE(relay);
    // The first send to a peer asks for a permission and starts a channel bind, so both schedules
    // begin at 0 s as the allocation does.
    auto sent = rt.block_on(send_text(*relay, "first", peer));
    ASSERT_TRUE(sent && *sent) << (sent ? sent->error().text : "");
    s.stale_next = 0;
    rt.advance(299s);
    s.stale_next = 1;  // the nonce goes stale just before the first refresh: it is retried
    rt.advance(351s);  // to 650 s
    // The 600 s lifetime is refreshed at half, 300 s. That attempt gets the stale nonce and is
    // repeated at once, hence two entries at 300, and the next follows at 600.
    EXPECT_EQ(times(s, Method::Refresh, start), (std::vector<double>{300, 300, 600}));
    EXPECT_EQ(times(s, Method::CreatePermission, start), (std::vector<double>{0, 120, 240, 360, 480, 600}));
    // A bind is due at 300 s as well, but the single stale answer went to the refresh, so it
    // appears once.
    EXPECT_EQ(times(s, Method::ChannelBind, start), (std::vector<double>{0, 300, 600}));
    for (const auto* p : s.of(Method::CreatePermission)) {
        auto addr = stun::get_xor_address(p->msg, stun::attr::XorPeerAddress);
        ASSERT_TRUE(addr);
        // Only the IP is compared, since a TURN permission covers an address and not a port.
        EXPECT_EQ(addr->ip, peer.ip);
    }

    // A server that grants a short lifetime is refreshed at half of it.
    auto& quick = server();
    // Set before the client allocates, because the client learns the lifetime from the
    // allocation's response. Half of 6 s gives refreshes at 3, 6 and 9 s.
    quick.lifetime = 6;
    auto c2 = client(quick);
    const rt::Instant start2 = rt.now();
    ASSERT_TRUE(allocate(c2));
    rt.advance(10s);
    EXPECT_EQ(times(quick, Method::Refresh, start2), (std::vector<double>{3, 6, 9}));
}

TEST_F(TurnClientSim, DataGoesBySendIndicationUntilTheChannelIsBoundThenByChannelData) {
    auto& s = server();
    auto c = client(s);
    auto relay = allocate(c);
    ASSERT_TRUE(relay);
    ASSERT_TRUE(*rt.block_on(send_text(*relay, "hello", peer)));
    // Reaching the server is not enough to switch over: the client also needs the success
    // response, and the 10 ms after this give it time to arrive.
    ASSERT_TRUE(rt.run_until([&] { return s.count(Method::ChannelBind) == 1; }, 1s));
    rt.advance(10ms);
    ASSERT_TRUE(*rt.block_on(send_text(*relay, "again", peer)));
    rt.advance(10ms);

    const auto sends = s.of(Method::Send, Class::Indication);
    // Exactly one indication, so the second text did not go out in both forms.
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(*stun::get_xor_address(sends[0]->msg, stun::attr::XorPeerAddress), peer);
    const auto data = *stun::get_data(sends[0]->msg);
    EXPECT_EQ(std::string(data.begin(), data.end()), "hello");
    const auto binds = s.of(Method::ChannelBind);
    EXPECT_EQ(stun::get_channel_number(binds[0]->msg).value_or(0), turn::kMinChannel);
    EXPECT_EQ(*stun::get_xor_address(binds[0]->msg, stun::attr::XorPeerAddress), peer);
    ASSERT_EQ(s.channel_data.size(), 1u);
    // Two bytes of channel number (0x4000), two of length (5), then the text. Nothing pads it to a
    // multiple of four.
    EXPECT_EQ(s.channel_data[0], (std::vector<std::uint8_t>{0x40, 0x00, 0x00, 0x05, 'a', 'g', 'a', 'i', 'n'}));

    // Inbound: a Data indication from any peer, ChannelData on the bound channel (padding left
    // out), nothing on a channel never bound, nothing from another source than the server.
    const net::SocketAddr other = *net::SocketAddr::parse("198.51.100.8:7000");
    // The client never sent anything to this peer, yet the indication is delivered with the peer's
    // address taken from the message.
    s.send_data_indication(other, bytes("indicated"));
    s.send_channel_data(0x4001, bytes("unbound"));
    s.send_channel_data(turn::kMinChannel, bytes("channel"), 3);
    // Same IP as the server but another port, so the client has to compare the whole source
    // address to reject it.
    auto stranger = *server_net->bind_udp(*net::SocketAddr::parse("10.0.0.100:4000"));
    // A well-formed frame on the channel that is bound, so only its source can be the reason to
    // drop it.
    std::vector<std::uint8_t> forged{0x40, 0x00, 0x00, 0x06, 'f', 'o', 'r', 'g', 'e', 'd'};
    ASSERT_TRUE(c->mapped_addr());
    (void)rt.block_on(stranger->send_to(forged, *c->mapped_addr()));
    // Sent after everything that has to be dropped. Since it arrives as the third text, neither
    // the unbound nor the forged one was queued before it.
    s.send_data_indication(peer, bytes("last"));
    rt.advance(10ms);

    std::vector<std::pair<std::string, net::SocketAddr>> got;
    for (int i = 0; i < 3; ++i) {
        auto r = rt.block_on(recv_text(*relay), 1s);
        ASSERT_TRUE(r && *r);
        got.push_back(**r);
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::string, net::SocketAddr>>{{"indicated", other}, {"channel", peer}, {"last", peer}}));
    // A fourth receive has to stay pending, which shows that nothing else was delivered late.
    rt::Pending<net::Result<std::pair<std::string, net::SocketAddr>>> more(rt, recv_text(*relay));
    rt.advance(100ms);
    EXPECT_FALSE(more.ready());
    rt.block_on(stranger->close());
}

TEST_F(TurnClientSim, ARefusedPermissionFailsTheSendAndIsAskedForAgain) {
    auto& s = server();
    s.script = [](const stun::Message& req) -> std::optional<stun::Message> {
        // Refuses only permission requests that carry credentials; allocation and the rest take
        // the server's normal path.
        if (req.type().method != static_cast<std::uint16_t>(Method::CreatePermission) ||
            !req.contains(stun::attr::MessageIntegrity))
            return std::nullopt;
        return FakeTurn::error(req, 403, "", "");
    };
    auto c = client(s);
    auto relay = allocate(c);
    ASSERT_TRUE(relay);
    for (int i = 0; i < 2; ++i) {
        auto r = rt.block_on(send_text(*relay, "x", peer));
        ASSERT_TRUE(r && !*r);
        EXPECT_NE(r->error().text.find("403"), std::string::npos) << r->error().text;
    }
    // One request per send: the refusal is not remembered, and the nonce from the allocation is
    // reused, so no extra 401 round is needed.
    EXPECT_EQ(s.count(Method::CreatePermission), 2u);
    // Without a permission the data never leaves the client.
    EXPECT_EQ(s.count(Method::Send, Class::Indication), 0u);
}

TEST_F(TurnClientSim, ARefreshRefusedWithMismatchLosesTheAllocation) {
    auto& s = server();
    auto c = client(s);
    auto relay = allocate(c);
    ASSERT_TRUE(relay);
    // Installed after the allocation has succeeded, so the first refresh, due at 300 s, is what
    // meets the 437.
    s.script = [](const stun::Message& req) -> std::optional<stun::Message> {
        if (req.type().method != static_cast<std::uint16_t>(Method::Refresh)) return std::nullopt;
        return FakeTurn::error(req, 437, "", "");
    };
    // Starts a receive before the loss, to check that a reader already waiting is woken with an
    // error and not left hanging.
    rt::Pending<net::Result<std::pair<std::string, net::SocketAddr>>> waiting(rt, recv_text(*relay));
    rt.advance(301s);
    ASSERT_TRUE(waiting.ready());
    EXPECT_FALSE(waiting.take());
    auto r = rt.block_on(send_text(*relay, "x", peer));
    ASSERT_TRUE(r && !*r);
    // Long enough for several more refresh periods, so a timer still running would raise the count
    // above one.
    rt.advance(1000s);
    EXPECT_EQ(s.count(Method::Refresh), 1u) << "nothing is refreshed once the allocation is gone";
}

TEST_F(TurnClientSim, CloseFreesTheAllocationOnceAndEndsEveryWait) {
    auto& s = server();
    auto c = client(s);
    auto relay = allocate(c);
    ASSERT_TRUE(relay);
    // Sets up a permission and a channel, so that the close has their refreshes to stop as well as
    // the allocation's.
    ASSERT_TRUE(*rt.block_on(send_text(*relay, "x", peer)));
    rt::Pending<net::Result<std::pair<std::string, net::SocketAddr>>> waiting(rt, recv_text(*relay));
    rt.advance(1s);
    ASSERT_FALSE(waiting.ready());

    EXPECT_TRUE(*rt.block_on((*relay)->close()));
    ASSERT_TRUE(waiting.ready());
    EXPECT_FALSE(waiting.take());
    // The relay's close has already freed the allocation. The client's first close still succeeds
    // but sends no second release, and only a repeated close reports ErrClosed.
    EXPECT_TRUE(*rt.block_on(c->close()));
    EXPECT_EQ(rt.block_on(c->close())->error().kind(), agent::ErrorKind::ErrClosed);
    const auto refreshes = s.of(Method::Refresh);
    ASSERT_EQ(refreshes.size(), 1u);
    // A Refresh with lifetime 0 is how TURN deletes an allocation. The fallback of 99 keeps a
    // missing attribute from passing as zero.
    EXPECT_EQ(stun::get_lifetime(refreshes[0]->msg).value_or(99), 0u);
    EXPECT_TRUE(refreshes[0]->authenticated);

    const std::size_t before = s.seen.size();
    // Covers many of the 120 s permission periods and several of the 300 s allocation and channel
    // periods.
    rt.advance(1000s);
    EXPECT_EQ(s.seen.size(), before) << "no refresh of anything after the close";
    EXPECT_FALSE(*rt.block_on(send_text(*relay, "x", peer)));

    // A server that no longer answers holds the close up for one second at most.
    auto& gone = server();
    auto c2 = client(gone);
    ASSERT_TRUE(allocate(c2));
    // Silenced only after the allocation, so it is the release on close that goes unanswered.
    gone.silent = true;
    const rt::Instant t0 = rt.now();
    EXPECT_TRUE(*rt.block_on(c2->close()));
    EXPECT_EQ(rt.now() - t0, turn::kReleaseWait);
    // The normal retransmission times apply; the fourth send would be due at 1.4 s, after the wait
    // has ended.
    EXPECT_EQ(gone.count(Method::Refresh), 3u) << "sent at 0, 200 and 600 ms, then the second is over";
}

}  // namespace

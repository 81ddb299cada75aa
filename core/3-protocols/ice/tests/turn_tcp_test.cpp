// TURN over TCP on an in-process connection over loopback: one frame per receive with the
// padding skipped, the receive buffer's limit, refused first bytes, the padding of sends, the one
// server address, close and a peer that stops reading or goes away, and the order of attempts.
#include <gtest/gtest.h>

#include <quoralin/ice/rt/sync.hpp>
#include <quoralin/ice/turn_tcp.hpp>

#include "support/tcp_peer.hpp"

namespace {

using namespace quoralin::ice;
using namespace std::chrono_literals;
using ice_test::TcpPeer;
using net::IoKind;

// Runs the task while real time passes (the runtime's clock may be a manual one).
template <typename T>
std::optional<T> drive(rt::Runtime& rt, rt::Task<T> task, std::chrono::milliseconds real = 3s) {
    rt::Pending<T> p(rt, std::move(task));
    // The deadline is read from steady_clock, so a manual runtime clock that stands still cannot
    // keep the loop going past `real`.
    const auto end = std::chrono::steady_clock::now() + real;
    while (!p.ready() && std::chrono::steady_clock::now() < end) rt.run_for(2ms);
    // Nothing here means the task did not end in time. A task that ended with an error still comes
    // back, as a T holding that error, so callers check two levels.
    if (!p.ready()) return std::nullopt;
    return p.take();
}

// The connection is taken by value, so the coroutine's frame keeps it alive while the receive is
// suspended. The default buffer sets the limit the table below probes: 4 + 65,531 bytes fit in
// 65,535, 4 + 65,532 do not.
rt::Task<net::Result<std::vector<std::uint8_t>>> recv_frame(std::shared_ptr<turn_tcp::TurnTcpConn> conn,
                                                           std::size_t buffer = 65535) {
    std::vector<std::uint8_t> buf(buffer);
    auto r = co_await conn->recv(buf);
    if (!r) co_return tl::unexpected(r.error());
    // recv gives the number of bytes written; cutting the buffer to it lets the tests compare the
    // size with the frame's length.
    buf.resize(*r);
    co_return buf;
}

// The bytes are a by-value parameter because the coroutine's frame must own them until the send
// ends; a reference to a caller's temporary would dangle after the first suspension.
rt::Task<net::Result<std::size_t>> send_bytes(std::shared_ptr<turn_tcp::TurnTcpConn> conn, std::vector<std::uint8_t> b) {
    co_return co_await conn->send(b);
}

rt::Task<net::Result<std::size_t>> send_bytes_to(std::shared_ptr<turn_tcp::TurnTcpConn> conn, std::vector<std::uint8_t> b,
                                                 net::SocketAddr to) {
    co_return co_await conn->send_to(b, to);
}

// A STUN header with the given body length, then the body.
std::vector<std::uint8_t> stun_frame(std::size_t body) {
    // Bytes 4 to 19 of the header keep the fill value: only the first byte and the length matter
    // to these tests. A body of 65,515 is written as 0xFF 0xEB.
    std::vector<std::uint8_t> f(20 + body, 0x5a);
    f[0] = 0x00;
    f[1] = 0x01;
    f[2] = static_cast<std::uint8_t>(body >> 8);
    f[3] = static_cast<std::uint8_t>(body);
    return f;
}

// ChannelData on channel 0x4000 with the given data length, with padding bytes after it.
std::vector<std::uint8_t> channel_frame(std::size_t length, std::size_t padding = 0, std::uint8_t fill = 0x33) {
    // The length field counts the data alone, without header or padding: channel_frame(5, 3) is 12
    // bytes long, carries 5 in its length field and ends in three 0xee bytes.
    std::vector<std::uint8_t> f(4 + length + padding, fill);
    f[0] = 0x40;
    f[1] = 0x00;
    f[2] = static_cast<std::uint8_t>(length >> 8);
    f[3] = static_cast<std::uint8_t>(length);
    for (std::size_t i = 4 + length; i < f.size(); ++i) f[i] = 0xee;  // padding values are ignored
    return f;
}

struct Pair {
    std::shared_ptr<turn_tcp::TurnTcpConn> conn;
    TcpPeer peer;
};

Pair open_pair(rt::Runtime& rt, bool v6 = false) {
    const int listener = ice_test::listen_loopback(v6);
    // The IPv6 server is written without brackets, such as ::1:5000, with the port after the last
    // colon.
    const std::string server = std::string(v6 ? "::1:" : "127.0.0.1:") + std::to_string(ice_test::bound_port(listener));
    auto c = drive(rt, turn_tcp::connect(rt, server));
    Pair p;
    // The outer test catches a connect that never ended, the inner one a connect that failed. The
    // peer is accepted only after both have passed.
    if (c && *c) {
        p.conn = **c;
        p.peer = TcpPeer::accept_from(listener);
    } else {
        ADD_FAILURE() << "no TCP connection to " << server << ": " << (c ? c->error().text : "no answer");
    }
    ::close(listener);
    // Closing the listener leaves an accepted connection open. After a failure `conn` is null, and
    // ADD_FAILURE does not stop the test, so each caller asserts on `conn` before using it.
    return p;
}

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct FrameResult {
    std::size_t length = 0;        // when received
    const char* error = nullptr;   // the error text otherwise
};

// The whole stream of a row is written at once, then received one expected entry at a time, so
// frames lying together in the socket must still come out separately.
TEST(TurnTcp, EachReceiveGivesOneWholeFrame) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> stream;
        std::vector<FrameResult> expected;
    } cases[] = {
        {"a STUN message with a 12-byte body", stun_frame(12), {{32}}},
        {"ChannelData of 5 then its 3 padding bytes skipped", cat({channel_frame(5, 3), stun_frame(0)}), {{9}, {20}}},
        {"ChannelData of 8 has no padding", cat({channel_frame(8), channel_frame(1, 3)}), {{12}, {5}}},
        {"ChannelData of 65,531 fills the buffer", channel_frame(65531, 1), {{65535}}},
        {"ChannelData of 65,532 does not fit", channel_frame(65532), {{0, "TURN frame exceeds receive buffer"}}},
        {"a STUN body of 65,515 fills the buffer", stun_frame(65515), {{65535}}},
        {"a STUN body of 65,516 does not fit", stun_frame(65516), {{0, "TURN frame exceeds receive buffer"}}},
        {"first byte 0x80", {0x80, 0x01, 0x00, 0x00}, {{0, "Invalid TURN frame"}}},
        {"first byte 0xC0", {0xC0, 0x01, 0x00, 0x00}, {{0, "Invalid TURN frame"}}},
    };
    rt::Runtime rt;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh connection for each row keeps the unread rest of a refused frame out of the next
        // row.
        auto p = open_pair(rt);
        ASSERT_TRUE(p.conn);
        p.peer.write(c.stream);
        std::size_t offset = 0;
        for (const auto& want : c.expected) {
            auto got = drive(rt, recv_frame(p.conn));
            ASSERT_TRUE(got.has_value()) << "the receive did not end";
            if (want.error) {
                ASSERT_FALSE(*got);
                EXPECT_EQ(got->error().io_kind, IoKind::InvalidData);
                EXPECT_EQ(got->error().text, want.error);
                // The offset is not moved after a refused frame, so an error has to be the last
                // expected entry of its row.
                continue;
            }
            ASSERT_TRUE(*got) << got->error().text;
            ASSERT_EQ((*got)->size(), want.length);
            // The frame itself, without the padding that followed it.
            EXPECT_TRUE(std::equal((*got)->begin(), (*got)->end(), c.stream.begin() + static_cast<std::ptrdiff_t>(offset)));
            // Top bits 01 mark ChannelData, the only kind that is padded. For 5 data bytes the
            // frame is 9 long, (4 - 9 % 4) % 4 = 3, and the next frame starts at 12. The outer % 4
            // turns the 4 of an aligned frame, such as one of 12 bytes, into 0.
            offset += want.length + ((c.stream[offset] & 0xC0) == 0x40 ? (4 - want.length % 4) % 4 : 0);
        }
        EXPECT_FALSE(p.conn->closed()) << "a bad frame leaves the connection open";
    }
}

TEST(TurnTcp, SendsPadChannelDataOnly) {
    rt::Runtime rt;
    auto p = open_pair(rt);
    ASSERT_TRUE(p.conn);
    const auto data = channel_frame(1);  // five bytes in all
    const auto stun = stun_frame(0);
    // The count returned is that of the caller's bytes: 5, although 8 go on the wire. The fallback
    // 99 matches none of the expected counts, so a failed send cannot pass.
    EXPECT_EQ(drive(rt, send_bytes(p.conn, data)).value().value_or(99), 5u);
    EXPECT_EQ(drive(rt, send_bytes(p.conn, stun)).value().value_or(99), 20u);
    // An empty send succeeds with 0 instead of being refused as a bad frame.
    EXPECT_EQ(drive(rt, send_bytes(p.conn, {})).value().value_or(99), 0u);
    // 28 is 5 bytes of ChannelData, 3 of padding and 20 of STUN; the STUN message must follow the
    // padding directly.
    const auto wire = p.peer.read(28, 200ms);
    EXPECT_EQ(wire, cat({data, {0, 0, 0}, stun}));
}

TEST(TurnTcp, TalksToItsServerAddressOnly) {
    rt::Runtime rt;
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        auto p = open_pair(rt, v6);
        ASSERT_TRUE(p.conn);
        const net::SocketAddr server = *p.conn->remote_addr();
        // An accepted socket keeps the listener's port, so the peer's own port is the one the
        // connection must report as remote.
        EXPECT_EQ(server.port, ice_test::bound_port(p.peer.fd()));
        EXPECT_NE(p.conn->local_addr()->port, server.port);
        EXPECT_TRUE(*drive(rt, p.conn->connect(server)));

        std::vector<net::SocketAddr> others;
        net::SocketAddr other_port = server;
        // If the server's port is 65535 the cast wraps to 0, which is still a different port.
        other_port.port = static_cast<std::uint16_t>(server.port + 1);
        others.push_back(other_port);
        if (v6) {
            net::SocketAddr scoped = server;
            // Address and port stay the same here; a different scope alone must make it another
            // peer.
            scoped.scope_id = 1;
            others.push_back(scoped);
        }
        for (const auto& to : others) {
            auto r = drive(rt, send_bytes_to(p.conn, stun_frame(0), to));
            // Both levels are needed: the send has to end, and it has to end with an error.
            ASSERT_TRUE(r && !*r);
            EXPECT_EQ(r->error().io_kind, IoKind::InvalidInput);
            EXPECT_EQ(r->error().text, "TURN TCP peer cannot change");
            EXPECT_FALSE(*drive(rt, p.conn->connect(to)));
        }
        // This must come before the accepted send below, so that the 20 bytes read at the end can
        // only be from that send.
        EXPECT_TRUE(p.peer.read(1, 50ms).empty()) << "nothing is written for another address";
        EXPECT_FALSE(p.conn->closed());
        EXPECT_EQ(drive(rt, send_bytes_to(p.conn, stun_frame(0), server)).value().value_or(0), 20u);
        EXPECT_EQ(p.peer.read(20).size(), 20u);
    }
}

TEST(TurnTcp, CloseWakesAWaitingReceiveAndEndsTheConnection) {
    rt::Runtime rt;
    auto p = open_pair(rt);
    ASSERT_TRUE(p.conn);
    rt::Pending<net::Result<std::vector<std::uint8_t>>> waiting(rt, recv_frame(p.conn));
    // Gives the receive time to reach its wait; the check after it proves that close has something
    // to wake.
    rt.run_for(20ms);
    ASSERT_FALSE(waiting.ready());
    rt::Pending<net::Result<void>> closing(rt, p.conn->close());
    // One poll with nothing arriving from the peer: the receive can only have been ended by close
    // itself.
    rt.poll();
    ASSERT_TRUE(waiting.ready()) << "the receive ends with the close, not with the socket";
    EXPECT_EQ(waiting.take().error().io_kind, IoKind::NotConnected);
    ASSERT_TRUE(closing.ready());
    EXPECT_TRUE(closing.take());
    EXPECT_TRUE(p.peer.at_eof()) << "the sending direction is shut down";

    // A whole valid frame is sent after the close, so a receive that still looked at the socket
    // would succeed.
    p.peer.write(stun_frame(0));
    EXPECT_EQ(drive(rt, recv_frame(p.conn))->error().io_kind, IoKind::NotConnected);
    EXPECT_EQ(drive(rt, send_bytes(p.conn, stun_frame(0)))->error().io_kind, IoKind::NotConnected);
    (void)drive(rt, p.conn->close());  // may be repeated
    EXPECT_TRUE(p.conn->closed());
}

TEST(TurnTcp, ASendThatCannotFinishTimesOutAfterFiveSecondsAndClosesTheConnection) {
    // With a manual clock the five-second limit is reached by `advance`, without waiting for it in
    // real time.
    rt::ManualClock clock;
    rt::Runtime rt(clock);
    auto p = open_pair(rt);
    ASSERT_TRUE(p.conn);
    // Started before the sends so that the end of the test can show a failed send waking a
    // receive.
    rt::Pending<net::Result<std::vector<std::uint8_t>>> waiting(rt, recv_frame(p.conn));
    // The peer reads nothing: sends succeed until the socket buffers are full.
    const auto big = channel_frame(65000);
    // Holds the send that got stuck; it is moved out of the loop so that it stays pending while
    // the clock is advanced.
    std::optional<rt::Pending<net::Result<std::size_t>>> blocked;
    // The bound stops the test if the buffers never fill: 2000 frames of 65,004 bytes are about
    // 130 MB. A send still pending after ten runs of 1 ms counts as blocked.
    for (int i = 0; i < 2000 && !blocked; ++i) {
        rt::Pending<net::Result<std::size_t>> s(rt, send_bytes(p.conn, big));
        for (int k = 0; k < 10 && !s.ready(); ++k) rt.run_for(1ms);
        if (!s.ready()) {
            blocked.emplace(std::move(s));
            break;
        }
        ASSERT_TRUE(s.take()) << "send " << i;
    }
    ASSERT_TRUE(blocked) << "the socket buffers never filled";
    // The two advances add up to exactly 5000 ms. The first stops 100 ms short to show that the
    // send is not given up early.
    rt.advance(4900ms);
    rt.run_for(10ms);
    EXPECT_FALSE(blocked->ready());
    EXPECT_FALSE(p.conn->closed());
    rt.advance(100ms);
    rt.run_for(10ms);
    ASSERT_TRUE(blocked->ready());
    EXPECT_EQ(blocked->take().error().io_kind, IoKind::TimedOut);
    EXPECT_TRUE(p.conn->closed());
    ASSERT_TRUE(waiting.ready()) << "the failed send wakes the waiting receive";
    EXPECT_EQ(waiting.take().error().io_kind, IoKind::NotConnected);
    // Part of the large frame may already be on the wire, so the peer could not find the start of
    // a later one. Both directions therefore refuse from here on.
    EXPECT_EQ(drive(rt, send_bytes(p.conn, stun_frame(0)))->error().io_kind, IoKind::NotConnected);
    EXPECT_EQ(drive(rt, recv_frame(p.conn))->error().io_kind, IoKind::NotConnected);
}

TEST(TurnTcp, ThePeerGoingAwayEndsAReceiveButNotTheConnection) {
    rt::Runtime rt;
    auto p = open_pair(rt);
    ASSERT_TRUE(p.conn);
    rt::Pending<net::Result<std::vector<std::uint8_t>>> waiting(rt, recv_frame(p.conn));
    rt.run_for(10ms);
    // Two of the four header bytes make the stream end inside a frame, which is reported as
    // UnexpectedEof.
    p.peer.write({0x40, 0x00});  // half a header, then the end of the stream
    p.peer.close();
    // The end of the stream arrives through the real socket, so the loop polls for it, for at most
    // about 600 ms.
    for (int i = 0; i < 300 && !waiting.ready(); ++i) rt.run_for(2ms);
    ASSERT_TRUE(waiting.ready());
    EXPECT_EQ(waiting.take().error().io_kind, IoKind::UnexpectedEof);
    // Unlike close or a timed-out send, the peer's end of stream does not mark the connection
    // closed.
    EXPECT_FALSE(p.conn->closed());
}

TEST(TurnTcp, ConnectTriesTheAddressesInOrder) {
    rt::Runtime rt;
    // A port nobody listens on refuses; the next address is tried.
    const int gone = ice_test::listen_loopback(false);
    // The port has to be read while the socket is open; the descriptor is of no use after the
    // close.
    const std::uint16_t refused_port = ice_test::bound_port(gone);
    ::close(gone);
    const int listener = ice_test::listen_loopback(false);
    const auto loopback = net::IpAddr::v4(127, 0, 0, 1);
    const net::SocketAddr live(loopback, ice_test::bound_port(listener));
    // No accept is needed, because the system completes the handshake for a listening socket. The
    // remote address then tells which of the two was reached.
    auto c = drive(rt, turn_tcp::connect(rt, std::vector<net::SocketAddr>{net::SocketAddr(loopback, refused_port), live}));
    ASSERT_TRUE(c && *c) << (c ? c->error().text : "no answer");
    EXPECT_EQ(*(**c)->remote_addr(), live);

    // With no further address to try, the refusal itself is the result.
    auto refused = drive(rt, turn_tcp::connect(rt, std::vector<net::SocketAddr>{net::SocketAddr(loopback, refused_port)}));
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(refused->error().io_kind, IoKind::ConnectionRefused);
    // An empty list leaves no attempt whose error could be reported, so it counts as bad input, as
    // does the address without a port below.
    auto none = drive(rt, turn_tcp::connect(rt, std::vector<net::SocketAddr>{}));
    EXPECT_EQ(none->error().io_kind, IoKind::InvalidInput);
    auto bad = drive(rt, turn_tcp::connect(rt, std::string("127.0.0.1")));
    EXPECT_EQ(bad->error().io_kind, IoKind::InvalidInput);
    ::close(listener);
}

}  // namespace

#pragma once
// One TCP connection to a TURN server seen as a packet connection: every receive gives exactly
// one STUN message or one ChannelData message (RFC 8656 stream framing: the first two bits tell
// them apart, each carries its own length, ChannelData is padded to four bytes on the stream),
// and every send writes one, padding ChannelData the same way.
//
// The connection talks to its server address only. Close and a failed send mark it closed for
// good: a waiting receive wakes at once, and every later send and receive fails (NotConnected).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <quoralin/ice/net/packet_conn.hpp>
#include <quoralin/ice/rt/runtime.hpp>

namespace quoralin::ice::turn_tcp {

// A send that cannot finish within this limit fails with TimedOut and closes the connection.
inline constexpr rt::Duration kSendTimeout = std::chrono::seconds(5);

class TurnTcpConn final : public net::PacketConn {
public:
    struct State;
    explicit TurnTcpConn(std::shared_ptr<State> state);
    ~TurnTcpConn() override;
    TurnTcpConn(const TurnTcpConn&) = delete;
    TurnTcpConn& operator=(const TurnTcpConn&) = delete;

    // Success for the server address only (IPv6: with its flow information and scope id);
    // otherwise InvalidInput "TURN TCP peer cannot change". Nothing is sent.
    rt::Task<net::Result<void>> connect(net::SocketAddr addr) override;
    // The next frame, header included and padding left out, in the first bytes of buf.
    rt::Task<net::Result<std::size_t>> recv(std::span<std::uint8_t> buf) override;
    rt::Task<net::Result<net::RecvFrom>> recv_from(std::span<std::uint8_t> buf) override;
    // Writes one frame; the result counts bytes without the padding.
    rt::Task<net::Result<std::size_t>> send(std::span<const std::uint8_t> bytes) override;
    rt::Task<net::Result<std::size_t>> send_to(std::span<const std::uint8_t> bytes, net::SocketAddr to) override;
    net::Result<net::SocketAddr> local_addr() const override;
    std::optional<net::SocketAddr> remote_addr() const override;
    // Marks the connection closed and shuts down the sending direction; may be repeated.
    rt::Task<net::Result<void>> close() override;

    bool closed() const;

private:
    std::shared_ptr<State> st_;
};

// Opens a TCP connection to "host:port" (an IPv6 literal without brackets, as in
// "2001:db8::1:3478"): the name goes to the system resolver and each address it gives is tried
// in its order; the first that connects is used, else the last attempt's error (InvalidInput when
// the name gives no address). Nagle's delay is switched off. With a deadline on the runtime's
// clock, the whole attempt ends at it with TimedOut.
rt::Task<net::Result<std::shared_ptr<TurnTcpConn>>> connect(rt::Runtime& rt, std::string server,
                                                             std::optional<rt::Instant> deadline = std::nullopt);
// The same over a list of addresses already resolved, tried in order.
rt::Task<net::Result<std::shared_ptr<TurnTcpConn>>> connect(rt::Runtime& rt, std::vector<net::SocketAddr> addresses,
                                                             std::optional<rt::Instant> deadline = std::nullopt);

}  // namespace quoralin::ice::turn_tcp

#pragma once
// The TURN client (RFC 8656) under relay candidates: one allocation of a UDP relay on one server,
// reached through a packet connection (a UDP socket, or the TCP framing connection of
// turn_tcp.hpp). It speaks the long-term credential mechanism (401 then an authenticated retry,
// one more retry on 438 with the fresh nonce), refreshes the allocation at half its lifetime,
// its permissions every 120 s and its channel bindings every 300 s, and frees the allocation
// (Refresh with lifetime 0) when it closes.
//
// The relayed connection sends to a peer once a permission for the peer's IP is in place (the
// first send waits for it), by Send indication until a channel to the peer is bound, then by
// ChannelData; it receives what Data indications and ChannelData carry, with the peer as source.
// Everything runs on the runtime the client was created on; timers use its clock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <quoralin/common/result.hpp>

#include <quoralin/ice/agent/error.hpp>
#include <quoralin/ice/net/net.hpp>
#include <quoralin/ice/rt/runtime.hpp>

namespace quoralin::ice::turn {

// What a relay candidate needs of its client: closing the candidate closes the allocation.
class Client {
public:
    virtual ~Client() = default;
    virtual rt::Task<agent::Result<void>> close() = 0;
};

enum class ErrorKind : std::uint8_t {
    InvalidConfig,   // no usable server address text, or the connection reports no local address
    Resolve,         // the server name gives no address of the connection's family
    Transport,       // the connection failed a send, or stopped reading
    Timeout,         // no answer after the last retransmission
    ErrorResponse,   // the server refused; `code` holds its error code (401, 437, 438, ...)
    BadResponse,     // a success answer without what it must carry, or with a wrong integrity
    Closed,          // the client or the relayed connection is closed
    AllocationLost,  // the server no longer holds the allocation
    AlreadyAllocated,
};

struct Error {
    ErrorKind kind = ErrorKind::Transport;
    int code = 0;
    std::string text;
};

template <typename T>
using Result = quoralin::Result<T, Error>;

struct ClientConfig {
    std::string server;  // "host:port"; an IPv6 literal without brackets
    std::string username;
    std::string password;
    std::string software;   // empty: no SOFTWARE attribute
    rt::Duration rto{0};    // first retransmission wait over UDP; 0 means 200 ms
    std::shared_ptr<net::PacketConn> conn;  // the path to the server
    std::shared_ptr<net::Net> net;          // resolves the server's name
};

inline constexpr rt::Duration kDefaultRto = std::chrono::milliseconds(200);
inline constexpr rt::Duration kPermissionRefresh = std::chrono::seconds(120);
inline constexpr rt::Duration kChannelRefresh = std::chrono::seconds(300);
// Closing waits at most this long for the server to confirm that the allocation is freed.
inline constexpr rt::Duration kReleaseWait = std::chrono::seconds(1);
// The channel numbers a client may bind (RFC 8656).
inline constexpr std::uint16_t kMinChannel = 0x4000;
inline constexpr std::uint16_t kMaxChannel = 0x4FFF;

class RelayConn;

class TurnClient final : public Client {
public:
    struct State;

    // Resolves the server address text to an address of the connection's family.
    static rt::Task<Result<std::shared_ptr<TurnClient>>> create(rt::Runtime& rt, ClientConfig config);
    explicit TurnClient(std::shared_ptr<State> st);
    ~TurnClient() override;
    TurnClient(const TurnClient&) = delete;
    TurnClient& operator=(const TurnClient&) = delete;

    // Starts reading the connection (answers, Data indications, ChannelData); never fails.
    void listen();
    // Allocates the UDP relay (REQUESTED-TRANSPORT 17); listens first when not yet listening.
    rt::Task<Result<std::shared_ptr<RelayConn>>> allocate();
    // Frees the allocation, ends every wait and closes the connection. ErrClosed the second time.
    rt::Task<agent::Result<void>> close() override;

    net::SocketAddr server_addr() const;
    bool closed() const;
    // Of the allocation, once there is one.
    std::optional<net::SocketAddr> relayed_addr() const;
    std::optional<net::SocketAddr> mapped_addr() const;
    std::optional<std::uint32_t> lifetime_seconds() const;

private:
    std::shared_ptr<State> st_;
};

// The allocation's relayed transport address as a packet connection.
class RelayConn final : public net::PacketConn {
public:
    explicit RelayConn(std::shared_ptr<TurnClient::State> st);
    ~RelayConn() override;
    RelayConn(const RelayConn&) = delete;
    RelayConn& operator=(const RelayConn&) = delete;

    rt::Task<net::Result<net::RecvFrom>> recv_from(std::span<std::uint8_t> buf) override;
    rt::Task<net::Result<std::size_t>> send_to(std::span<const std::uint8_t> bytes, net::SocketAddr to) override;
    // The relayed transport address.
    net::Result<net::SocketAddr> local_addr() const override;
    // Frees the allocation and ends waiting receives.
    rt::Task<net::Result<void>> close() override;

private:
    std::shared_ptr<TurnClient::State> st_;
};

const char* to_string(ErrorKind kind);
// "TURN: <kind>[ <code>]: <text>".
std::string describe(const Error& e);

}  // namespace quoralin::ice::turn

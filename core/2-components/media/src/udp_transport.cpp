/*
 * Provides datagram transport over connected UDP sockets, and an ICE transport that skips
 * negotiation and hands out a connection it was given. make_loopback_udp_pair creates two sockets
 * joined to each other on the local host, and either end can serve as that connection. Closing the
 * ICE transport also closes the connection, which ends a receive still waiting on it.
 */
#include "quoralin/media/udp_transport.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "random.hpp"

namespace quoralin::media {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
// Errors arrive as a value beside the result instead of being thrown, so the coroutines can turn
// them into a failed Result.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

class UdpTransport final : public DatagramTransport {
public:
    explicit UdpTransport(udp::socket socket) : socket_(std::move(socket)) {}

    asio::awaitable<Result<std::size_t>> receive(std::span<std::uint8_t> buffer) override {
        for (;;) {
            if (!socket_.is_open()) co_return fail("transport is closed");
            auto [ec, n] = co_await socket_.async_receive(asio::buffer(buffer.data(), buffer.size()), tuple_awaitable);
            if (!ec) co_return n;
            // A connected socket hears of a peer that has gone as refused sends; that is
            // not the end of this side.
            if (ec == asio::error::connection_refused) continue;
            // A pending receive ends with an abort error when close() runs; closed_ tells that
            // case from a real network error.
            co_return fail(closed_ ? std::string("transport is closed") : ec.message());
        }
    }

    asio::awaitable<Status> send(std::span<const std::uint8_t> datagram) override {
        if (closed_) co_return fail("transport is closed");
        boost::system::error_code ec;
        // This is a plain call, not an awaited one. On a non-blocking socket a full send buffer
        // gives would_block, and the datagram is dropped instead of holding up the executor's
        // thread.
        socket_.send(asio::buffer(datagram.data(), datagram.size()), 0, ec);
        // Like any UDP send, a datagram the network refuses is just lost.
        if (ec && ec != asio::error::connection_refused && ec != asio::error::would_block && ec != asio::error::no_buffer_space)
            co_return fail(ec.message());
        co_return Status{};
    }

    void close() override {
        // Set before the socket is closed, so a receive that wakes up finds the reason.
        closed_ = true;
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    udp::socket socket_;
    bool closed_ = false;
};

// Reports checking and connected from start, and closed once from close. Role, remote credentials
// and remote candidates have no effect on the outcome.
class DirectIceTransport final : public IceTransport {
public:
    DirectIceTransport(asio::any_io_executor executor, std::shared_ptr<DatagramTransport> connection)
        : connection_(std::move(connection)), wait_(executor), credentials_{random_letters(16), random_letters(32)} {}

    asio::awaitable<Result<IceCredentials>> local_credentials() override { co_return credentials_; }

    asio::awaitable<Status> gather(CandidateSink sink) override {
        if (closed_) co_return fail("ICE transport is closed");
        // There are no candidates to find, so the empty value that marks the end is sent at once.
        sink(std::nullopt);
        co_return Status{};
    }

    std::vector<std::string> local_candidates() const override { return {}; }

    asio::awaitable<Status> add_remote_candidate(std::string) override { co_return Status{}; }

    void on_state_change(StateSink sink) override { state_sink_ = std::move(sink); }

    asio::awaitable<Result<std::shared_ptr<DatagramTransport>>> start(IceRole, IceCredentials) override {
        if (closed_) co_return fail("ICE transport is closed");
        report(IceConnectionState::checking);
        if (!connection_) {
            // With no connection there is nothing to finish, so start waits on a timer that never
            // expires until close() cancels it.
            wait_.expires_at(std::chrono::steady_clock::time_point::max());
            co_await wait_.async_wait(tuple_awaitable);
            co_return fail("ICE transport is closed");
        }
        report(IceConnectionState::connected);
        co_return connection_;
    }

    asio::awaitable<void> close() override {
        // A second call does nothing, so the closed state is reported only once.
        if (closed_) co_return;
        closed_ = true;
        wait_.cancel();
        if (connection_) connection_->close();
        report(IceConnectionState::closed);
        co_return;
    }

private:
    void report(IceConnectionState s) {
        if (state_sink_) state_sink_(s);
    }

    std::shared_ptr<DatagramTransport> connection_;
    asio::steady_timer wait_;
    IceCredentials credentials_;
    StateSink state_sink_;
    bool closed_ = false;
};

}  // namespace

// The first error stays in ec and makes the remaining steps skip, leaving one check at the end;
// the sockets then close as they go out of scope.
Result<std::pair<std::shared_ptr<DatagramTransport>, std::shared_ptr<DatagramTransport>>> make_loopback_udp_pair(
    asio::any_io_executor executor) {
    boost::system::error_code ec;
    udp::socket a(executor), b(executor);
    // Port 0 lets the system pick a free port.
    const udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    a.open(udp::v4(), ec);
    if (!ec) a.bind(loopback, ec);
    if (!ec) b.open(udp::v4(), ec);
    if (!ec) b.bind(loopback, ec);
    // Both sockets must be bound by now, because each connects to the port the other was given.
    // Once connected, each accepts datagrams only from its partner.
    if (!ec) a.connect(b.local_endpoint(), ec);
    if (!ec) b.connect(a.local_endpoint(), ec);
    if (!ec) a.non_blocking(true, ec);
    if (!ec) b.non_blocking(true, ec);
    if (ec) return fail("open loopback sockets: " + ec.message());
    return std::make_pair(std::shared_ptr<DatagramTransport>(std::make_shared<UdpTransport>(std::move(a))),
                          std::shared_ptr<DatagramTransport>(std::make_shared<UdpTransport>(std::move(b))));
}

// A null connection is allowed and gives a transport whose start stays in the checking state until
// it is closed.
std::shared_ptr<IceTransport> make_direct_ice_transport(asio::any_io_executor executor,
                                                        std::shared_ptr<DatagramTransport> connection) {
    return std::make_shared<DirectIceTransport>(std::move(executor), std::move(connection));
}

}  // namespace quoralin::media

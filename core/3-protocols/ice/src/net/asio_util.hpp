/*
 * Converts between Asio's types and the network layer's own, so the socket code can hand out
 * errors and addresses without exposing Asio. An error code becomes one IoKind together with its
 * message. The endpoint templates work with any Asio endpoint type made from an address and a
 * port, and carry the IPv6 scope id in both directions.
 */
#pragma once
// Asio's error codes as the network layer's errors and its endpoints as socket addresses; for the
// few files that include Asio.
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include <quoralin/ice/net/addr.hpp>
#include <quoralin/ice/net/error.hpp>

namespace quoralin::ice::net {

inline IoKind io_kind_of(const boost::system::error_code& ec) {
    namespace errc = boost::system::errc;
    // End of file is Asio's own code, so it is compared with Asio's constant; the tests below use
    // portable conditions that system codes map to.
    if (ec == boost::asio::error::eof) return IoKind::UnexpectedEof;
    if (ec == errc::address_in_use) return IoKind::AddrInUse;
    if (ec == errc::address_not_available) return IoKind::AddrNotAvailable;
    if (ec == errc::connection_refused) return IoKind::ConnectionRefused;
    if (ec == errc::connection_reset) return IoKind::ConnectionReset;
    if (ec == errc::broken_pipe) return IoKind::BrokenPipe;
    if (ec == errc::not_connected) return IoKind::NotConnected;
    if (ec == errc::permission_denied) return IoKind::PermissionDenied;
    if (ec == errc::invalid_argument) return IoKind::InvalidInput;
    if (ec == errc::timed_out) return IoKind::TimedOut;
    if (ec == errc::operation_would_block || ec == errc::resource_unavailable_try_again) return IoKind::WouldBlock;
    return IoKind::Other;
}

// The message is kept beside the kind, so an error that falls under Other still says what
// happened.
inline Error error_from(const boost::system::error_code& ec) { return Error::io(io_kind_of(ec), ec.message()); }

template <typename Endpoint>
Endpoint to_endpoint(const SocketAddr& a) {
    if (a.ip.is_v4()) return {boost::asio::ip::make_address_v4(a.ip.v4_bytes()), a.port};
    // The scope id names the interface of a link-local address; without it such an address may not
    // be reachable.
    boost::asio::ip::address_v6 v6(a.ip.bytes(), a.scope_id);
    return {v6, a.port};
}

template <typename Endpoint>
SocketAddr from_endpoint(const Endpoint& ep) {
    const auto addr = ep.address();
    if (addr.is_v4()) return SocketAddr(IpAddr::v4(addr.to_v4().to_bytes()), ep.port());
    SocketAddr out(IpAddr::v6(addr.to_v6().to_bytes()), ep.port());
    out.scope_id = addr.to_v6().scope_id();
    return out;
}

}  // namespace quoralin::ice::net

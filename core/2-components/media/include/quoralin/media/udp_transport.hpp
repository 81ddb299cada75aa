#pragma once
// Transports without ICE: a pair of connected UDP sockets on loopback, and an ICE transport
// that hands over a given connection as soon as it is started. Tests and benchmarks run peer
// connections on these.
#include <memory>
#include <utility>

#include <quoralin/media/transport.hpp>

namespace quoralin::media {

// Two sockets on 127.0.0.1, each connected to the other.
Result<std::pair<std::shared_ptr<DatagramTransport>, std::shared_ptr<DatagramTransport>>> make_loopback_udp_pair(
    boost::asio::any_io_executor executor);

// Starts at once with `connection`, reporting checking then connected, and gathers nothing.
// With no connection the start waits until the transport is closed, like a dial that never
// finds a pair.
std::shared_ptr<IceTransport> make_direct_ice_transport(boost::asio::any_io_executor executor,
                                                        std::shared_ptr<DatagramTransport> connection);

}  // namespace quoralin::media

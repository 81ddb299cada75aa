#pragma once
// Host addresses for gathering, UDP listen in a port range, and the checks of inbound messages.
#include <cstdint>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quoralin/ice/agent/config.hpp>
#include <quoralin/ice/agent/error.hpp>
#include <quoralin/ice/net/net.hpp>
#include <quoralin/ice/stun/message.hpp>

namespace quoralin::ice::util {

// The usable local addresses: interfaces the filter keeps, addresses of a requested family
// (udp4/tcp4 ask for IPv4, udp6/tcp6 for IPv6), loopback only when asked for, then the IP filter.
std::set<net::IpAddr> local_interfaces(net::Net& net, const agent::InterfaceFilter* interface_filter,
                                       const agent::IpFilter* ip_filter, const std::vector<NetworkType>& network_types,
                                       bool include_loopback);

// Binds once when the address names a port or both bounds are 0; otherwise tries each port of
// [low, high] once, from a random start upwards, wrapping.
agent::Result<std::shared_ptr<net::PacketConn>> listen_udp_in_port_range(net::Net& net, std::uint16_t port_max,
                                                                          std::uint16_t port_min, net::SocketAddr local);

// Host and port of a server address text "host:port": the port after the last ':', brackets
// around an IPv6 host dropped. Nothing for an empty host or a port that is not 0 to 65535.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view server);

agent::Result<void> assert_inbound_username(const stun::Message& m, const std::string& expected);
agent::Result<void> assert_inbound_message_integrity(const stun::Message& m, const std::string& key);

}  // namespace quoralin::ice::util

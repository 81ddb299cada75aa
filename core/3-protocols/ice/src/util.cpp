/*
 * Picks local addresses, binds UDP sockets, splits "host:port" text and checks the credentials of
 * inbound STUN messages. The functions keep no state between calls: the two network helpers work
 * through the net::Net they are given, and the two message checks turn STUN failures into agent
 * errors.
 */
#include <quoralin/ice/util.hpp>

#include <quoralin/ice/stun/attributes.hpp>
#include <quoralin/primitives/random.hpp>

namespace quoralin::ice::util {

// The set merges an address found on several interfaces. A failed interface query gives an empty
// set, the same as no match.
std::set<net::IpAddr> local_interfaces(net::Net& net, const agent::InterfaceFilter* interface_filter,
                                       const agent::IpFilter* ip_filter, const std::vector<NetworkType>& network_types,
                                       bool include_loopback) {
    bool want_v4 = false, want_v6 = false;
    // UDP and TCP types count alike, since the address family is all that matters here. An empty
    // list selects no address.
    for (auto t : network_types) {
        if (t == NetworkType::Udp4 || t == NetworkType::Tcp4) want_v4 = true;
        if (t == NetworkType::Udp6 || t == NetworkType::Tcp6) want_v6 = true;
    }
    std::set<net::IpAddr> out;
    auto ifs = net.interfaces();
    if (!ifs) return out;
    for (const auto& iface : *ifs) {
        // A null pointer or an unset filter lets everything through.
        if (interface_filter && *interface_filter && !(*interface_filter)(iface.name)) continue;
        for (const auto& a : iface.addrs) {
            if (a.ip.is_loopback() && !include_loopback) continue;
            if (a.ip.is_v4() ? !want_v4 : !want_v6) continue;
            if (ip_filter && *ip_filter && !(*ip_filter)(a.ip)) continue;
            out.insert(a.ip);
        }
    }
    return out;
}

// Note the order: port_max comes before port_min.
agent::Result<std::shared_ptr<net::PacketConn>> listen_udp_in_port_range(net::Net& net, std::uint16_t port_max,
                                                                          std::uint16_t port_min, net::SocketAddr local) {
    // A fixed port, or no range at all, means a single bind whose own error is returned.
    if (local.port != 0 || (port_min == 0 && port_max == 0)) {
        auto c = net.bind_udp(local);
        if (!c) return agent::fail(agent::Error::util(c.error()));
        return *c;
    }
    // A zero bound is open: minimum 5000 with maximum 0 covers 5000 to 65535. The 32-bit type
    // keeps port + 1 from wrapping.
    const std::uint32_t low = port_min == 0 ? 1 : port_min;
    const std::uint32_t high = port_max == 0 ? 65535 : port_max;
    if (low > high) return agent::fail(agent::ErrorKind::ErrPort);
    const std::uint32_t draw = primitives::random_u32() & 0xFFFF;
    // For 5000 to 5009 a draw of 23 gives 5000 + 23 % 10 = 5003. The loop then tries 5003 to 5009
    // and 5000 to 5002, one bind per port.
    const std::uint32_t start = low + draw % (high - low + 1);
    std::uint32_t port = start;
    do {
        local.port = static_cast<std::uint16_t>(port);
        if (auto c = net.bind_udp(local)) return *c;
        port = port == high ? low : port + 1;
    } while (port != start);
    return agent::fail(agent::ErrorKind::ErrPort);
}

std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view server) {
    const auto colon = server.rfind(':');
    // At most five digits follow the last colon, so the sum below cannot overflow.
    if (colon == std::string_view::npos || colon + 1 == server.size() || server.size() - colon - 1 > 5) return std::nullopt;
    std::uint32_t port = 0;
    for (char c : server.substr(colon + 1)) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    std::string_view host = server.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Catches ":80" as well as "[]:80", whose brackets were just removed.
    if (host.empty()) return std::nullopt;
    return std::pair<std::string, std::uint16_t>(std::string(host), static_cast<std::uint16_t>(port));
}

agent::Result<void> assert_inbound_username(const stun::Message& m, const std::string& expected) {
    auto u = stun::get_username(m);
    if (!u) return agent::fail(agent::Error::stun(u.error()));
    // A username that cannot be read is a STUN error; one that differs is reported with both
    // values.
    if (*u != expected)
        return agent::fail(agent::Error::other(std::string(agent::error_name(agent::ErrorKind::ErrMismatchUsername)) +
                                               " expected(" + expected + ") actual(" + *u + ")"));
    return {};
}

agent::Result<void> assert_inbound_message_integrity(const stun::Message& m, const std::string& key) {
    const std::string copy = key;
    if (auto r = m.check_integrity(stun::short_term_key(copy)); !r) return agent::fail(agent::Error::stun(r.error()));
    return {};
}

}  // namespace quoralin::ice::util

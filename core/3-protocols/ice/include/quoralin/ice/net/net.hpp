#pragma once
// The network handle the agent gathers through: interfaces, UDP binds and name resolution, over
// the operating system or over a simulated network (net/sim_net.hpp).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <quoralin/ice/net/packet_conn.hpp>
#include <quoralin/ice/rt/task.hpp>

namespace quoralin::ice::rt {
class Runtime;
}

namespace quoralin::ice::net {

struct InterfaceAddr {
    IpAddr ip;
    std::uint8_t prefix = 0;
};

struct Interface {
    std::string name;
    std::vector<InterfaceAddr> addrs;
};

class Net {
public:
    virtual ~Net() = default;
    virtual Result<std::vector<Interface>> interfaces() = 0;
    virtual Result<std::shared_ptr<PacketConn>> bind_udp(SocketAddr local) = 0;
    // One address of the wanted family for a host name or literal.
    virtual rt::Task<Result<SocketAddr>> resolve(std::string host, std::uint16_t port, bool want_v6) = 0;
    virtual bool is_simulated() const = 0;
};

// The operating system's interfaces and sockets, driven by the runtime's io_context.
std::shared_ptr<Net> make_os_net(rt::Runtime& rt);

// The local address the OS would send from towards dest (no packet is sent).
std::optional<IpAddr> local_ip_toward(const SocketAddr& dest);

// A UDP socket for multicast DNS: bound with address and port reuse and joined to the group.
Result<std::shared_ptr<PacketConn>> open_multicast_udp(rt::Runtime& rt, SocketAddr bind, IpAddr group);

}  // namespace quoralin::ice::net

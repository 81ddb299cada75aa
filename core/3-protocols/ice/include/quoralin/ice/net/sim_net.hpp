#pragma once
// A simulated network for tests: hosts with interfaces, UDP sockets between them, loss and delay
// on the runtime's clock, hosts behind NATs (endpoint-independent mapping, configurable
// filtering), blocked paths and a tap that sees every datagram. Nothing touches the OS.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <quoralin/ice/net/net.hpp>
#include <quoralin/ice/rt/runtime.hpp>

namespace quoralin::ice::net {

struct SimLink {
    double loss = 0.0;  // probability that one datagram is lost
    rt::Duration delay{};
};

enum class NatFiltering : std::uint8_t {
    EndpointIndependent,   // full cone
    AddressDependent,      // restricted cone
    AddressPortDependent,  // port-restricted cone
};

struct SimNat {
    IpAddr external;
    NatFiltering filtering = NatFiltering::EndpointIndependent;
};

struct SimPacket {
    SocketAddr from;  // as seen on the wire (after the sender's NAT)
    SocketAddr to;
    std::vector<std::uint8_t> data;
    bool dropped = false;
};

class SimWorld : public std::enable_shared_from_this<SimWorld> {
public:
    static std::shared_ptr<SimWorld> create(rt::Runtime& rt, std::uint64_t seed = 1);

    // A host with the given interfaces, behind a NAT when one is given. The handle is the
    // host's network for an agent.
    std::shared_ptr<Net> add_host(const std::string& name, std::vector<Interface> interfaces,
                                  std::optional<SimNat> nat = std::nullopt);
    void set_link(SimLink link) { link_ = link; }
    // Drops every datagram between the two wire addresses, both ways.
    void set_blocked(IpAddr a, IpAddr b, bool blocked);
    void set_tap(std::function<void(const SimPacket&)> tap) { tap_ = std::move(tap); }
    void add_name(const std::string& name, IpAddr ip) { names_[name] = ip; }

    std::size_t delivered() const { return delivered_; }
    std::size_t dropped() const { return dropped_; }

    struct Host;
    struct Conn;

    // Used by the simulated hosts and sockets.
    void route(Host& from_host, const SocketAddr& wire_from, const SocketAddr& to, std::vector<std::uint8_t> data);
    std::optional<IpAddr> lookup_name(const std::string& name) const;
    rt::Runtime& runtime() const { return *rt_; }

    explicit SimWorld(rt::Runtime& rt, std::uint64_t seed) : rt_(&rt), rng_(seed) {}

private:
    void deliver(const SocketAddr& wire_from, const SocketAddr& to, std::vector<std::uint8_t> data);

    rt::Runtime* rt_;
    std::mt19937_64 rng_;
    SimLink link_;
    std::vector<std::shared_ptr<Host>> hosts_;
    std::map<std::pair<IpAddr, IpAddr>, bool> blocked_;
    std::function<void(const SimPacket&)> tap_;
    std::map<std::string, IpAddr> names_;
    std::size_t delivered_ = 0;
    std::size_t dropped_ = 0;
};

}  // namespace quoralin::ice::net

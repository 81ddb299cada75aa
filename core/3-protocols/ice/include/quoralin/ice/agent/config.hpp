#pragma once
// The agent's configuration record. Every field has a default; the constructor resolves the
// defaults and refuses inconsistent combinations.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <quoralin/ice/agent/error.hpp>
#include <quoralin/ice/agent/state.hpp>
#include <quoralin/ice/candidate/types.hpp>
#include <quoralin/ice/nat_mapping.hpp>
#include <quoralin/ice/net/net.hpp>
#include <quoralin/ice/rt/runtime.hpp>
#include <quoralin/ice/url.hpp>

namespace quoralin::ice::agent {

// A shared UDP multiplexer: sockets handed out per local ufrag and address.
class UdpMux {
public:
    virtual ~UdpMux() = default;
    virtual Result<std::shared_ptr<net::PacketConn>> get_conn(const std::string& ufrag, const net::SocketAddr& local) = 0;
    virtual rt::Task<void> remove_conn_by_ufrag(std::string ufrag) = 0;
};

struct UdpNetwork {
    enum class Kind : std::uint8_t { Ephemeral, Muxed };
    Kind kind = Kind::Ephemeral;
    std::uint16_t port_min = 0;  // Ephemeral: 0 counts as 1, or with port_max 0 the OS picks
    std::uint16_t port_max = 0;  // Ephemeral: 0 counts as 65535
    std::shared_ptr<UdpMux> mux;

    static UdpNetwork ephemeral(std::uint16_t min, std::uint16_t max) { return {Kind::Ephemeral, min, max, nullptr}; }
    static UdpNetwork muxed(std::shared_ptr<UdpMux> m) { return {Kind::Muxed, 0, 0, std::move(m)}; }
};

using InterfaceFilter = std::function<bool(const std::string& interface_name)>;
using IpFilter = std::function<bool(const net::IpAddr& ip)>;

struct AgentConfig {
    std::vector<url::Url> urls;
    std::string local_ufrag;
    std::string local_pwd;
    std::string multicast_dns_host_name;
    std::string multicast_dns_dest_addr;
    MulticastDnsMode multicast_dns_mode = MulticastDnsMode::QueryOnly;
    std::vector<NetworkType> network_types;
    std::vector<CandidateType> candidate_types;
    std::vector<std::string> nat_1to1_ips;
    CandidateType nat_1to1_ip_candidate_type = CandidateType::Unspecified;
    rt::Duration check_interval{0};
    std::optional<rt::Duration> disconnected_timeout;
    std::optional<rt::Duration> failed_timeout;
    std::optional<rt::Duration> keepalive_interval;
    std::optional<rt::Duration> host_acceptance_wait;
    std::optional<rt::Duration> srflx_acceptance_wait;
    std::optional<rt::Duration> prflx_acceptance_wait;
    std::optional<rt::Duration> relay_acceptance_wait;
    std::optional<std::uint16_t> max_binding_requests;
    bool is_controlling = false;
    bool lite = false;
    bool include_loopback = false;
    // Shared slots: empty means no filter.
    std::shared_ptr<InterfaceFilter> interface_filter = std::make_shared<InterfaceFilter>();
    std::shared_ptr<IpFilter> ip_filter = std::make_shared<IpFilter>();
    UdpNetwork udp_network;
    std::shared_ptr<net::Net> net;
};

// Udp4, Udp6: what a caller with no network types of its own passes.
std::vector<NetworkType> supported_network_types();
// Host, ServerReflexive, Relay: the candidate types of an empty list.
std::vector<CandidateType> default_candidate_types();

// Builds the 1:1 NAT mapper and checks it against the mDNS mode and the candidate types.
Result<std::optional<ExternalIpMapper>> init_ext_ip_mapping(const AgentConfig& config, MulticastDnsMode mode,
                                                            const std::vector<CandidateType>& candidate_types);

// Name check of the effective mDNS name: ends with ".local" and holds exactly one ".".
bool valid_mdns_name(const std::string& name);

}  // namespace quoralin::ice::agent

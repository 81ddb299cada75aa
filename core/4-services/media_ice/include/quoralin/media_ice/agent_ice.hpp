#pragma once
// The peer connection's ICE transport on our own ICE agent. The agent is made on first use
// (credentials, gathering, a remote candidate or the start of the checks), once, under a lock;
// its local candidates trickle out as they are gathered, remote ones are rebuilt from their
// text by the constructor of their kind, and the checks run in the offerer's controlling or the
// answerer's controlled role. The agent runs on the ICE runtime whose io_context the peer
// connection uses.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <quoralin/ice/agent/config.hpp>
#include <quoralin/ice/rt/runtime.hpp>
#include <quoralin/ice/url.hpp>
#include <quoralin/media/transport.hpp>
#include <quoralin/common/result.hpp>

namespace quoralin::media::inline media_ice {

// What the stack sets on each agent besides the servers. The defaults are what a call uses:
// random credentials, a generated mDNS name queried only, every candidate type, UDP over IPv4
// and IPv6, no 1:1 NAT mapping, the agent's own timing. Tests narrow the networks.
struct AgentSettings {
    std::string local_ufrag;
    std::string local_pwd;
    std::string mdns_host_name;
    ice::agent::MulticastDnsMode mdns_mode = ice::agent::MulticastDnsMode::QueryOnly;
    bool lite = false;
    // The transport policy "relay": relay candidates alone.
    bool relay_only = false;
    std::vector<std::string> nat_1to1_ips;
    ice::CandidateType nat_1to1_candidate_type = ice::CandidateType::Unspecified;
    // Empty: UDP over IPv4 and IPv6.
    std::vector<ice::NetworkType> network_types;
    std::optional<ice::rt::Duration> disconnected_timeout;
    std::optional<ice::rt::Duration> failed_timeout;
    std::optional<ice::rt::Duration> keepalive_interval;
    std::shared_ptr<ice::agent::InterfaceFilter> interface_filter;
    std::shared_ptr<ice::agent::IpFilter> ip_filter;
    ice::agent::UdpNetwork udp_network;
    std::shared_ptr<ice::net::Net> net;
    bool include_loopback = false;
};

// The servers of a call configuration as agent URLs: each entry's URL texts in order; a text
// beginning with "stun" loses its query; a TURN URL takes the entry's user name and credential
// and needs both.
Result<std::vector<ice::url::Url>> parse_ice_servers(const std::vector<IceServer>& servers);

// Makes one agent-backed ICE transport per peer connection. The peer connection's executor
// must be the runtime's io_context.
IceTransportFactory make_agent_ice_factory(ice::rt::Runtime& runtime, AgentSettings settings = {});

}  // namespace quoralin::media::inline media_ice

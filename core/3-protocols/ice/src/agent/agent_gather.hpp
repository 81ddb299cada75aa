/*
 * Declares plain functions that turn a set of interface addresses into lists, and coroutines that
 * do the gathering itself. The tasks take whole lists or the full parameter record, while the
 * workers take a single URL, a single network type or both. Every coroutine receives its arguments
 * by value or as shared pointers, so nothing it uses depends on the caller's locals after the
 * first suspension. Each also carries a wait-group token, which ties its lifetime to the group the
 * driver waits on.
 */
#pragma once
// Gathering: the driver's tasks for host, server-reflexive (STUN and 1:1 mapped) and relay
// candidates, and the address lists host gathering uses.
#include <set>
#include <vector>

#include "agent/agent_internal.hpp"

namespace quoralin::ice::agent_gather {

using agent::AgentInternal;

// The set input means each address comes in once, in the order IpAddr defines.
std::vector<net::IpAddr> collect_local_ips(const std::set<net::IpAddr>& ips);
std::vector<net::IpAddr> collect_mapped_ips(const std::set<net::IpAddr>& ips, const ExternalIpMapper& mapper);
// The result can be empty, so test it before use.
std::optional<net::IpAddr> map_host_ip(const ExternalIpMapper& mapper, const net::IpAddr& local);

rt::Task<void> gather_local_task(agent::GatheringParams params, rt::WaitGroup::Token token);
rt::Task<void> gather_srflx_task(std::vector<url::Url> urls, std::vector<NetworkType> network_types, std::uint16_t port_min,
                                 std::uint16_t port_max, std::shared_ptr<net::Net> net,
                                 std::shared_ptr<AgentInternal> agent, rt::WaitGroup::Token token);
rt::Task<void> gather_srflx_worker(NetworkType network_type, url::Url url, std::uint16_t port_min, std::uint16_t port_max,
                                   std::shared_ptr<net::Net> net, std::shared_ptr<AgentInternal> agent,
                                   rt::WaitGroup::Token token);
// The mapper can be absent in two ways, as a null pointer or as an empty optional behind it; a
// caller holding one must keep both cases apart from a usable mapper.
rt::Task<void> gather_srflx_mapped_task(std::vector<NetworkType> network_types, std::uint16_t port_min,
                                        std::uint16_t port_max, std::shared_ptr<std::optional<ExternalIpMapper>> mapper,
                                        std::shared_ptr<net::Net> net, std::shared_ptr<AgentInternal> agent,
                                        rt::WaitGroup::Token token);
rt::Task<void> gather_srflx_mapped_worker(NetworkType network_type, std::uint16_t port_min, std::uint16_t port_max,
                                          std::shared_ptr<std::optional<ExternalIpMapper>> mapper,
                                          std::shared_ptr<net::Net> net, std::shared_ptr<AgentInternal> agent,
                                          rt::WaitGroup::Token token);
rt::Task<void> gather_relay_task(std::vector<url::Url> urls, std::shared_ptr<net::Net> net,
                                 std::shared_ptr<AgentInternal> agent, rt::WaitGroup::Token token);
// One TURN allocation per usable TURN URL, added as a relay candidate.
rt::Task<void> gather_relay_worker(url::Url url, std::string network, std::shared_ptr<net::Net> net,
                                   std::shared_ptr<AgentInternal> agent, rt::WaitGroup::Token token);

}  // namespace quoralin::ice::agent_gather

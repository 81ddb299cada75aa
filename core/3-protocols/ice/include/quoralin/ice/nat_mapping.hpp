#pragma once
// 1:1 NAT address mapping: external addresses known in advance, each standing for a whole
// address family or for one local address, serving host or server-reflexive candidates.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <quoralin/ice/agent/error.hpp>
#include <quoralin/ice/candidate/types.hpp>
#include <quoralin/ice/net/addr.hpp>

namespace quoralin::ice {

class IpFamilyMapping {
public:
    agent::Result<void> add_pair(const net::IpAddr& local, const net::IpAddr& external);
    agent::Result<net::IpAddr> lookup(const net::IpAddr& local) const;

    std::optional<net::IpAddr> sole;
    std::map<std::string, net::IpAddr> by_local;  // key: the local address's standard text
};

class ExternalIpMapper {
public:
    // None for an empty list (whatever the type).
    static agent::Result<std::optional<ExternalIpMapper>> create(CandidateType type, const std::vector<std::string>& entries);
    agent::Result<net::IpAddr> find_external_ip(const net::IpAddr& local) const;

    IpFamilyMapping ipv4;
    IpFamilyMapping ipv6;
    CandidateType candidate_type = CandidateType::Host;
};

namespace agent {
// Splits a mapping text at every "/", empty pieces included.
std::vector<std::string> split_mapping_text(const std::string& text);
}  // namespace agent

}  // namespace quoralin::ice

/*
 * Supplies the agent's default network and candidate types, and checks its 1:1 NAT mapping and
 * mDNS name settings, reporting a mapping that conflicts or could have no effect as an error.
 */
#include <quoralin/ice/agent/config.hpp>

#include <algorithm>

namespace quoralin::ice::agent {

std::vector<NetworkType> supported_network_types() { return {NetworkType::Udp4, NetworkType::Udp6}; }

std::vector<CandidateType> default_candidate_types() {
    return {CandidateType::Host, CandidateType::ServerReflexive, CandidateType::Relay};
}

Result<std::optional<ExternalIpMapper>> init_ext_ip_mapping(const AgentConfig& config, MulticastDnsMode mode,
                                                            const std::vector<CandidateType>& candidate_types) {
    auto mapper = ExternalIpMapper::create(config.nat_1to1_ip_candidate_type, config.nat_1to1_ips);
    if (!mapper) return fail(mapper.error());
    // No mapping configured is a success with an empty optional, distinct from the failure above.
    if (!*mapper) return std::optional<ExternalIpMapper>{};
    auto has = [&](CandidateType t) { return std::find(candidate_types.begin(), candidate_types.end(), t) != candidate_types.end(); };
    if ((*mapper)->candidate_type == CandidateType::Host) {
        // A host mapping conflicts with gathering mDNS candidates, and is pointless if host
        // candidates are not gathered at all.
        if (mode == MulticastDnsMode::QueryAndGather) return fail(ErrorKind::ErrMulticastDnsWithNat1to1IpMapping);
        if (!has(CandidateType::Host)) return fail(ErrorKind::ErrIneffectiveNat1to1IpMappingHost);
    } else if ((*mapper)->candidate_type == CandidateType::ServerReflexive) {
        if (!has(CandidateType::ServerReflexive)) return fail(ErrorKind::ErrIneffectiveNat1to1IpMappingSrflx);
    }
    return std::move(*mapper);
}

// Requires the suffix and exactly one dot in the whole name: "printer.local" passes, while
// "a.b.local" has two dots and fails.
bool valid_mdns_name(const std::string& name) {
    constexpr std::string_view suffix = ".local";
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    return std::count(name.begin(), name.end(), '.') == 1;
}

}  // namespace quoralin::ice::agent

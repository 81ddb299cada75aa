/*
 * Translates local addresses into external ones using configured text entries, with IPv4 and IPv6
 * kept apart. create() splits each entry at "/", external address first, and files it under the
 * external address's family. A family holds either one sole address that serves every local
 * address or a table of pairs, and entries that would mix the two are refused in either order.
 * find_external_ip() then picks the family from the local address and looks there.
 */
#include <quoralin/ice/nat_mapping.hpp>

namespace quoralin::ice {

using agent::ErrorKind;

agent::Result<void> IpFamilyMapping::add_pair(const net::IpAddr& local, const net::IpAddr& external) {
    if (sole) return agent::fail(ErrorKind::ErrInvalidNat1to1IpMapping);
    // Keyed by the printed form of the parsed address, so two spellings of one IPv6 address count
    // as a duplicate and are refused.
    const std::string key = local.to_string();
    if (by_local.count(key)) return agent::fail(ErrorKind::ErrInvalidNat1to1IpMapping);
    by_local.emplace(key, external);
    return {};
}

agent::Result<net::IpAddr> IpFamilyMapping::lookup(const net::IpAddr& local) const {
    if (sole) return *sole;
    auto it = by_local.find(local.to_string());
    if (it == by_local.end()) return agent::fail(ErrorKind::ErrExternalMappedIpNotFound);
    return it->second;
}

agent::Result<std::optional<ExternalIpMapper>> ExternalIpMapper::create(CandidateType type,
                                                                        const std::vector<std::string>& entries) {
    // No entries is a success without a mapper, which callers must tell apart from an error.
    if (entries.empty()) return std::optional<ExternalIpMapper>{};
    ExternalIpMapper m;
    if (type == CandidateType::Unspecified || type == CandidateType::Host)
        m.candidate_type = CandidateType::Host;
    else if (type == CandidateType::ServerReflexive)
        m.candidate_type = CandidateType::ServerReflexive;
    else
        return agent::fail(ErrorKind::ErrUnsupportedNat1to1IpCandidateType);

    for (const auto& entry : entries) {
        const auto pieces = agent::split_mapping_text(entry);
        // "ext" gives one piece and "ext/local" two; "a/b/c" gives three and is refused.
        if (pieces.empty() || pieces.size() > 2) return agent::fail(ErrorKind::ErrInvalidNat1to1IpMapping);
        const auto external = net::IpAddr::parse(pieces[0]);
        if (!external) return agent::fail(ErrorKind::ErrInvalidNat1to1IpMapping);
        IpFamilyMapping& family = external->is_v4() ? m.ipv4 : m.ipv6;
        if (pieces.size() == 1) {
            if (family.sole || !family.by_local.empty()) return agent::fail(ErrorKind::ErrInvalidNat1to1IpMapping);
            family.sole = *external;
            continue;
        }
        const auto local = net::IpAddr::parse(pieces[1]);
        // Both halves must be of one family, because the pair is stored under the external
        // address's family but looked up by the local one's.
        if (!local || local->is_v4() != external->is_v4()) return agent::fail(ErrorKind::ErrInvalidNat1to1IpMapping);
        if (auto r = family.add_pair(*local, *external); !r) return agent::fail(r.error());
    }
    return std::optional<ExternalIpMapper>(std::move(m));
}

agent::Result<net::IpAddr> ExternalIpMapper::find_external_ip(const net::IpAddr& local) const {
    return local.is_v4() ? ipv4.lookup(local) : ipv6.lookup(local);
}

namespace agent {
// Keeps empty pieces, so n slashes give n + 1 pieces and the result is never empty. "a/" yields
// "a" and "", and create() refuses the latter because empty text does not parse as an address.
std::vector<std::string> split_mapping_text(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto slash = text.find('/', start);
        if (slash == std::string::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}
}  // namespace agent

}  // namespace quoralin::ice

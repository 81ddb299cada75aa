/*
 * Represents one ICE candidate, from creation through sending to closing. The factory functions at
 * the end check the configuration, resolve the address and network type, and fill a CandidateBase;
 * explicit ids, foundations and priorities win over generated ones. Priority and foundation are
 * computed on request from the stored fields. Traffic goes out through the candidate's connection,
 * which write_to uses and close shuts down together with a relay client if there is one. The text
 * conversions serve both logging and the foundation hash, so changing their strings changes
 * foundations too.
 */
#include <quoralin/ice/candidate/candidate.hpp>

#include <quoralin/ice/log.hpp>
#include <quoralin/ice/rand.hpp>
#include <quoralin/ice/turn/client.hpp>
#include <quoralin/primitives/crc32c.hpp>

namespace quoralin::ice {

using agent::ErrorKind;

const char* to_string(CandidateType t) {
    switch (t) {
        case CandidateType::Host: return "host";
        case CandidateType::ServerReflexive: return "srflx";
        case CandidateType::PeerReflexive: return "prflx";
        case CandidateType::Relay: return "relay";
        case CandidateType::Unspecified: break;
    }
    return "Unknown candidate type";
}

const char* to_string(NetworkType t) {
    // Passing the value through network_type_from_byte first means an out-of-range enum value
    // prints as "unspecified".
    switch (network_type_from_byte(static_cast<std::uint8_t>(t))) {
        case NetworkType::Udp4: return "udp4";
        case NetworkType::Udp6: return "udp6";
        case NetworkType::Tcp4: return "tcp4";
        case NetworkType::Tcp6: return "tcp6";
        case NetworkType::Unspecified: break;
    }
    return "unspecified";
}

const char* to_string(TcpType t) {
    switch (t) {
        case TcpType::Active: return "active";
        case TcpType::Passive: return "passive";
        case TcpType::SimultaneousOpen: return "so";
        case TcpType::Unspecified: break;
    }
    return "unspecified";
}

// Relies on the enumerators filling the values 0 to 4; a byte of 5 or more becomes Unspecified.
// Adding a network type means raising this limit.
NetworkType network_type_from_byte(std::uint8_t b) { return b <= 4 ? static_cast<NetworkType>(b) : NetworkType::Unspecified; }

// The match is exact and case-sensitive, and accepts the same words that to_string writes.
// Anything else gives Unspecified rather than an error.
TcpType tcp_type_from_text(std::string_view text) {
    if (text == "active") return TcpType::Active;
    if (text == "passive") return TcpType::Passive;
    if (text == "so") return TcpType::SimultaneousOpen;
    return TcpType::Unspecified;
}

std::string RelatedAddress::to_string() const { return " related " + address + ":" + std::to_string(port); }

namespace candidate {
const char* network_short(NetworkType t) {
    switch (t) {
        case NetworkType::Udp4:
        case NetworkType::Udp6: return "udp";
        case NetworkType::Tcp4:
        case NetworkType::Tcp6: return "tcp";
        case NetworkType::Unspecified: break;
    }
    return "Unspecified";
}
}  // namespace candidate

// Only the first three letters of the network name count, in any case, and the IP version comes
// from the address. "UDP6" with an IPv4 address therefore gives Udp4. Names shorter than three
// characters fail.
agent::Result<NetworkType> determine_network_type(std::string_view network, const net::IpAddr& ip) {
    if (network.size() < 3) return agent::fail(ErrorKind::ErrDetermineNetworkType);
    std::string head(network.substr(0, 3));
    for (auto& c : head)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (head == "udp") return ip.is_v4() ? NetworkType::Udp4 : NetworkType::Udp6;
    if (head == "tcp") return ip.is_v4() ? NetworkType::Tcp4 : NetworkType::Tcp6;
    return agent::fail(ErrorKind::ErrDetermineNetworkType);
}

// The slot is created up front because close() dereferences it without a null check.
CandidateBase::CandidateBase() : close_signal_(std::make_shared<CloseSignalSlot>()) {}

// An override of 0 means none was given. Otherwise the type fills the top 8 bits, the local
// preference the middle 16 and the component the low 8. A UDP host candidate with component 1 gets
// 126 * 2^24 + 65535 * 256 + 255 = 2130706431.
std::uint32_t CandidateBase::priority() const {
    if (priority_override_ != 0) return priority_override_;
    std::uint32_t type_pref = 0;
    switch (candidate_type_) {
        case CandidateType::Host: type_pref = 126; break;
        case CandidateType::PeerReflexive: type_pref = 110; break;
        case CandidateType::ServerReflexive: type_pref = 100; break;
        case CandidateType::Relay:
        case CandidateType::Unspecified: type_pref = 0; break;
    }
    std::uint32_t local_pref = 65535;
    // TCP candidates rank by connection direction, in an order that depends on the type: host and
    // relay put active first, while the reflexive types put simultaneous open first.
    if (is_tcp(network_type_)) {
        std::uint32_t direction = 0;
        const bool host_like = candidate_type_ == CandidateType::Host || candidate_type_ == CandidateType::Relay;
        const bool reflexive = candidate_type_ == CandidateType::ServerReflexive || candidate_type_ == CandidateType::PeerReflexive;
        if (host_like) {
            direction = tcp_type_ == TcpType::Active ? 6 : tcp_type_ == TcpType::Passive ? 4 : tcp_type_ == TcpType::SimultaneousOpen ? 2 : 0;
        } else if (reflexive) {
            direction = tcp_type_ == TcpType::Active ? 4 : tcp_type_ == TcpType::Passive ? 2 : tcp_type_ == TcpType::SimultaneousOpen ? 6 : 0;
        }
        // The direction sits above 13 bits that are all set. An active host gives 8192 * 6 + 8191
        // = 57343, below the 65535 used for UDP, so UDP ranks higher within the same type.
        local_pref = (1u << 13) * direction + 8191;
    }
    return (1u << 24) * type_pref + (1u << 8) * local_pref + 256u - component_;
}

// Hashes type, address and network type into a decimal CRC32C. The port is left out, so two
// candidates that differ only in port share a foundation.
std::string CandidateBase::foundation() const {
    if (!foundation_override_.empty()) return foundation_override_;
    const std::string joined = std::string(ice::to_string(candidate_type_)) + address_ + ice::to_string(network_type_);
    return std::to_string(primitives::crc32c(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size())));
}

std::string CandidateBase::to_string() const {
    std::string out = std::string(ice::to_string(network_type_)) + " " + ice::to_string(candidate_type_) + " " + address_ +
                      ":" + std::to_string(port_);
    if (related_address_) out += related_address_->to_string();
    return out;
}

// Compares what identifies the candidate on the network. Id, component, priority and foundation
// are ignored, so separately created objects can be equal.
bool CandidateBase::equal(const CandidateBase& o) const {
    return network_type_ == o.network_type() && candidate_type_ == o.candidate_type() && address_ == o.address() &&
           port_ == o.port() && tcp_type_ == o.tcp_type() && related_address_ == o.related_address();
}

void CandidateBase::seen(bool outbound, std::uint64_t now_ns) {
    if (outbound)
        last_sent_ = now_ns;
    else
        last_received_ = now_ns;
}

// Uses network_ and port_, which must be set beforehand. If the network type cannot be determined,
// the stored type and address stay as they were.
agent::Result<void> CandidateBase::set_ip(const net::IpAddr& ip) {
    auto t = determine_network_type(network_, ip);
    if (!t) return agent::fail(t.error());
    network_type_ = *t;
    resolved_addr_ = net::SocketAddr(ip, port_);
    return {};
}

rt::Task<agent::Result<std::size_t>> CandidateBase::write_to(std::span<const std::uint8_t> bytes, const CandidateBase& dest,
                                                            const rt::Clock& clock) {
    // Without a connection the write reports success with zero bytes, and still counts as activity
    // by updating the last-sent time.
    if (!conn_) {
        seen(true, clock.wall_ns());
        co_return std::size_t{0};
    }
    const net::SocketAddr to = dest.addr();
    auto conn = conn_;
    auto r = co_await conn->send_to(bytes, to);
    // A failed send returns before seen(), so the last-sent time reflects only writes that
    // succeeded.
    if (!r) co_return agent::fail(agent::Error::util(r.error()));
    seen(true, clock.wall_ns());
    co_return *r;
}

// Closes the connection and any relay client, logging their failures instead of returning them.
// The only error returned is ErrClosed, when the signal slot held no sender on entry, as on a
// repeated close.
rt::Task<agent::Result<void>> CandidateBase::close() {
    auto slot = close_signal_;
    auto conn = conn_;
    auto client = relay_client_;
    // Must be read before the reset below, which empties the slot and would make every close look
    // like a repeated one.
    const bool was_empty = !slot->sender.has_value();
    slot->sender.reset();  // fires the signal
    // A repeated close closes again quietly; only the first one's failures are news.
    if (conn) {
        auto closed = co_await conn->close();
        if (!closed && !was_empty)
            log::line(log::Level::Warn, "closing candidate ", id_, " failed: ", closed.error().text);
    }
    if (client) {
        auto closed = co_await client->close();
        if (!closed && !was_empty)
            log::line(log::Level::Warn, "closing the TURN client of candidate ", id_, " failed: ", closed.error().text());
    }
    if (was_empty) co_return agent::fail(ErrorKind::ErrClosed);
    co_return agent::Result<void>{};
}

// Accepts either an IP address or a name ending in ".local". An empty id is replaced by a
// generated one.
agent::Result<CandidateBase> make_candidate_host(HostCandidateConfig cfg) {
    CandidateBase c;
    c.id_ = cfg.base.candidate_id.empty() ? rand::generate_cand_id() : std::move(cfg.base.candidate_id);
    c.address_ = std::move(cfg.base.address);
    c.candidate_type_ = CandidateType::Host;
    // A provisional value: set_ip replaces it for a literal address, while a ".local" candidate
    // keeps it until an address is set.
    c.network_type_ = NetworkType::Udp4;
    c.component_ = cfg.base.component;
    c.port_ = cfg.base.port;
    c.tcp_type_ = cfg.tcp_type;
    c.foundation_override_ = std::move(cfg.base.foundation);
    c.priority_override_ = cfg.base.priority;
    c.network_ = std::move(cfg.base.network);
    c.conn_ = std::move(cfg.base.conn);
    const std::string_view a = c.address_;
    // Such a name cannot be parsed as an IP address, so the candidate is returned without passing
    // through set_ip and has no resolved address from here.
    if (a.size() >= 6 && a.substr(a.size() - 6) == ".local") return c;
    auto ip = net::IpAddr::parse(a);
    if (!ip) return agent::fail(agent::Error::parse_ip());
    // Comes after the port and network assignments above because set_ip reads both.
    if (auto r = c.set_ip(*ip); !r) return agent::fail(r.error());
    return c;
}

// Common builder for the two reflexive types and relay. Unlike the host builder it needs a literal
// IP address, so a ".local" name fails with ErrAddressParseFailed. It also records the related
// address every time.
agent::Result<CandidateBase> make_candidate_reflexive(CandidateType type, CandidateConfig cfg, std::string rel_addr,
                                                      std::uint16_t rel_port, std::shared_ptr<turn::Client> client) {
    // Relay takes its id first; the order matters only for which random draw happens.
    std::string id;
    if (type == CandidateType::Relay) id = cfg.candidate_id.empty() ? rand::generate_cand_id() : cfg.candidate_id;
    auto ip = net::IpAddr::parse(cfg.address);
    if (!ip) return agent::fail(ErrorKind::ErrAddressParseFailed);
    auto nt = determine_network_type(cfg.network, *ip);
    if (!nt) return agent::fail(nt.error());
    if (type != CandidateType::Relay) id = cfg.candidate_id.empty() ? rand::generate_cand_id() : cfg.candidate_id;
    CandidateBase c;
    c.id_ = std::move(id);
    c.network_type_ = *nt;
    c.candidate_type_ = type;
    c.address_ = std::move(cfg.address);
    c.port_ = cfg.port;
    c.component_ = cfg.component;
    c.resolved_addr_ = net::SocketAddr(*ip, cfg.port);
    c.foundation_override_ = std::move(cfg.foundation);
    c.priority_override_ = cfg.priority;
    c.related_address_ = RelatedAddress{std::move(rel_addr), rel_port};
    c.conn_ = std::move(cfg.conn);
    c.tcp_type_ = TcpType::Unspecified;
    c.relay_client_ = std::move(client);
    return c;
}

namespace candidate {

agent::Result<CandidateBase> new_candidate_host(HostCandidateConfig config) { return make_candidate_host(std::move(config)); }

agent::Result<CandidateBase> new_candidate_peer_reflexive(PeerReflexiveCandidateConfig config) {
    return make_candidate_reflexive(CandidateType::PeerReflexive, std::move(config.base), std::move(config.rel_addr),
                                    config.rel_port, nullptr);
}

agent::Result<CandidateBase> new_candidate_server_reflexive(ServerReflexiveCandidateConfig config) {
    return make_candidate_reflexive(CandidateType::ServerReflexive, std::move(config.base), std::move(config.rel_addr),
                                    config.rel_port, nullptr);
}

// The only factory here that hands over a relay client; the candidate keeps it, and close() shuts
// it down after the connection.
agent::Result<CandidateBase> new_candidate_relay(RelayCandidateConfig config) {
    return make_candidate_reflexive(CandidateType::Relay, std::move(config.base), std::move(config.rel_addr),
                                    config.rel_port, std::move(config.relay_client));
}

}  // namespace candidate

}  // namespace quoralin::ice

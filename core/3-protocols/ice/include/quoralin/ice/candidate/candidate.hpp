#pragma once
// A candidate: a transport address at which one side may be reachable (RFC 8445), local or
// remote, host, reflexive or relayed; one record behind every kind, held by shared ownership.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <quoralin/ice/agent/error.hpp>
#include <quoralin/ice/candidate/types.hpp>
#include <quoralin/ice/net/addr.hpp>
#include <quoralin/ice/net/packet_conn.hpp>
#include <quoralin/ice/rt/sync.hpp>

namespace quoralin::ice {

namespace turn {
class Client;
}

// The close signal of a started local candidate: dropping the sender ends its receive loop.
struct CloseSignalSlot {
    std::optional<rt::SignalSender> sender;
};

struct CandidateConfig {
    std::string candidate_id;  // empty: generated
    std::string network;       // "udp", "tcp", "udp4", ... in any letter case
    std::string address;
    std::uint16_t port = 0;
    std::uint16_t component = 0;
    std::uint32_t priority = 0;  // 0: computed
    std::string foundation;      // empty: computed
    std::shared_ptr<net::PacketConn> conn;
};

struct HostCandidateConfig {
    CandidateConfig base;
    TcpType tcp_type = TcpType::Unspecified;
};

struct ServerReflexiveCandidateConfig {
    CandidateConfig base;
    std::string rel_addr;
    std::uint16_t rel_port = 0;
};

struct PeerReflexiveCandidateConfig {
    CandidateConfig base;
    std::string rel_addr;
    std::uint16_t rel_port = 0;
};

struct RelayCandidateConfig {
    CandidateConfig base;
    std::string rel_addr;
    std::uint16_t rel_port = 0;
    std::shared_ptr<turn::Client> relay_client;
};

class CandidateBase {
public:
    CandidateBase();

    const std::string& id() const { return id_; }
    const std::string& network() const { return network_; }
    NetworkType network_type() const { return network_type_; }
    CandidateType candidate_type() const { return candidate_type_; }
    std::uint16_t component() const { return component_; }
    void set_component(std::uint16_t c) { component_ = c; }
    const std::string& address() const { return address_; }
    std::uint16_t port() const { return port_; }
    const std::optional<RelatedAddress>& related_address() const { return related_address_; }
    TcpType tcp_type() const { return tcp_type_; }
    // 0.0.0.0:0 until an IP is set.
    net::SocketAddr addr() const { return resolved_addr_; }
    // Wall-clock nanoseconds since the Unix epoch of the last send and receive; 0 = never.
    std::uint64_t last_sent() const { return last_sent_; }
    std::uint64_t last_received() const { return last_received_; }
    const std::shared_ptr<net::PacketConn>& conn() const { return conn_; }
    std::shared_ptr<CloseSignalSlot> close_signal() const { return close_signal_; }
    const std::shared_ptr<turn::Client>& relay_client() const { return relay_client_; }

    std::uint32_t priority() const;
    std::string foundation() const;
    // "{network type} {candidate type} {address}:{port}[ related {address}:{port}]".
    std::string to_string() const;
    // Same transport address: network type, candidate type, address text, port, TCP type and
    // related address.
    bool equal(const CandidateBase& other) const;

    void seen(bool outbound, std::uint64_t now_ns);
    agent::Result<void> set_ip(const net::IpAddr& ip);
    // Sends from this candidate's socket to dest's address; without a socket sends nothing.
    rt::Task<agent::Result<std::size_t>> write_to(std::span<const std::uint8_t> bytes, const CandidateBase& dest,
                                                  const rt::Clock& clock);
    // Ends the receive loop, closes the socket and the TURN client; ErrClosed when it was not
    // started or already closed (the socket and client are closed all the same).
    rt::Task<agent::Result<void>> close();

private:
    friend agent::Result<CandidateBase> make_candidate_host(HostCandidateConfig);
    friend agent::Result<CandidateBase> make_candidate_reflexive(CandidateType, CandidateConfig, std::string, std::uint16_t,
                                                                 std::shared_ptr<turn::Client>);

    std::string id_;
    std::string network_;
    NetworkType network_type_ = NetworkType::Unspecified;
    CandidateType candidate_type_ = CandidateType::Unspecified;
    std::uint16_t component_ = 0;
    std::string address_;
    std::uint16_t port_ = 0;
    std::optional<RelatedAddress> related_address_;
    TcpType tcp_type_ = TcpType::Unspecified;
    net::SocketAddr resolved_addr_;
    std::uint64_t last_sent_ = 0;
    std::uint64_t last_received_ = 0;
    std::shared_ptr<net::PacketConn> conn_;
    std::shared_ptr<CloseSignalSlot> close_signal_;
    std::string foundation_override_;
    std::uint32_t priority_override_ = 0;
    std::shared_ptr<turn::Client> relay_client_;
};

using Candidate = CandidateBase;

// Network type from a network name ("udp..." or "tcp..." in any case) and an address family.
agent::Result<NetworkType> determine_network_type(std::string_view network, const net::IpAddr& ip);

namespace candidate {

agent::Result<CandidateBase> new_candidate_host(HostCandidateConfig config);
agent::Result<CandidateBase> new_candidate_peer_reflexive(PeerReflexiveCandidateConfig config);
agent::Result<CandidateBase> new_candidate_server_reflexive(ServerReflexiveCandidateConfig config);
agent::Result<CandidateBase> new_candidate_relay(RelayCandidateConfig config);

// The ICE candidate attribute text (RFC 8839, with "tcptype" of RFC 6544), without "candidate:".
std::string marshal_candidate(const CandidateBase& c);
// A remote candidate read from that text; not started.
agent::Result<CandidateBase> unmarshal_candidate(std::string_view text);
// A trickled candidate: "candidate:" and the text. Nothing for an empty remainder (the peer's
// end of candidates).
agent::Result<std::optional<CandidateBase>> unmarshal_trickled(std::string_view text);
std::string marshal_trickled(const CandidateBase& c);

}  // namespace candidate

}  // namespace quoralin::ice

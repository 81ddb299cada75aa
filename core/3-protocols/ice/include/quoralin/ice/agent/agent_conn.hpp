#pragma once
// The agent's packet connection over the selected pair: what DTLS and SRTP run on. Sends go out
// on the selected pair (or, before one is selected, on the best pair not failed); receives come
// from the inbound buffer the candidates' receive loops fill. STUN belongs to the agent alone.
#include <cstdint>
#include <memory>
#include <vector>

#include <quoralin/ice/candidate/candidate_pair.hpp>
#include <quoralin/ice/net/packet_buffer.hpp>
#include <quoralin/ice/net/packet_conn.hpp>

namespace quoralin::ice::agent {

class AgentConn final : public net::PacketConn {
public:
    explicit AgentConn(rt::Runtime& rt) : buffer(rt), rt_(&rt) {}

    std::shared_ptr<CandidatePair> get_selected_pair() const { return selected_pair; }
    // The best pair in state Succeeded, ties to the earlier pair.
    std::shared_ptr<CandidatePair> get_best_valid_candidate_pair() const;
    // The best pair in any state but Failed, ties to the earlier pair.
    std::shared_ptr<CandidatePair> get_best_available_candidate_pair() const;

    rt::Task<net::Result<void>> connect(net::SocketAddr addr) override;
    rt::Task<net::Result<std::size_t>> recv(std::span<std::uint8_t> buf) override;
    rt::Task<net::Result<net::RecvFrom>> recv_from(std::span<std::uint8_t> buf) override;
    rt::Task<net::Result<std::size_t>> send(std::span<const std::uint8_t> bytes) override;
    rt::Task<net::Result<std::size_t>> send_to(std::span<const std::uint8_t> bytes, net::SocketAddr to) override;
    net::Result<net::SocketAddr> local_addr() const override;
    std::optional<net::SocketAddr> remote_addr() const override;
    // Does nothing: the agent's own close ends the connection.
    rt::Task<net::Result<void>> close() override;

    std::uint64_t bytes_received() const { return received; }
    std::uint64_t bytes_sent() const { return sent; }

    // Kept by the agent.
    std::shared_ptr<CandidatePair> selected_pair;
    std::vector<std::shared_ptr<CandidatePair>> checklist;
    net::PacketBuffer buffer;
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    bool done = false;

private:
    rt::Runtime* rt_;
};

}  // namespace quoralin::ice::agent

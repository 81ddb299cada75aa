/*
 * Presents the ICE connection as a packet socket for application data. Received data comes from
 * buffer, which the agent's inbound path fills, and outgoing data leaves through the selected pair
 * or, while there is none, through the best pair on the checklist that has not failed. Once done
 * is set, new calls of recv and send fail. connect and send_to are refused, because the pair
 * decides the destination and not the caller.
 */
#include <quoralin/ice/agent/agent_conn.hpp>

#include <quoralin/ice/stun/message.hpp>

namespace quoralin::ice::agent {

namespace {
const char* kClosed = "Conn is closed";
const char* kNotApplicable = "Not applicable";

// Returns null if nothing qualifies. The comparison is strict, so the earlier entry wins a tie:
// with priorities 5, 9 and 9 the second pair is returned.
std::shared_ptr<CandidatePair> best_of(const std::vector<std::shared_ptr<CandidatePair>>& list, bool valid_only) {
    std::shared_ptr<CandidatePair> best;
    for (const auto& p : list) {
        const bool qualifies = valid_only ? p->state == CandidatePairState::Succeeded : p->state != CandidatePairState::Failed;
        if (!qualifies) continue;
        if (!best || best->priority() < p->priority()) best = p;
    }
    return best;
}
}  // namespace

std::shared_ptr<CandidatePair> AgentConn::get_best_valid_candidate_pair() const { return best_of(checklist, true); }

std::shared_ptr<CandidatePair> AgentConn::get_best_available_candidate_pair() const { return best_of(checklist, false); }

rt::Task<net::Result<void>> AgentConn::connect(net::SocketAddr) { co_return net::fail_io(net::IoKind::Other, kNotApplicable); }

rt::Task<net::Result<std::size_t>> AgentConn::recv(std::span<std::uint8_t> buf) {
    if (done) co_return net::fail_io(net::IoKind::Other, kClosed);
    auto r = co_await buffer.read(buf);
    if (!r) co_return net::fail_io(net::IoKind::Other, r.error().text);
    received += *r;
    co_return *r;
}

rt::Task<net::Result<net::RecvFrom>> AgentConn::recv_from(std::span<std::uint8_t> buf) {
    const auto pair = selected_pair;
    if (!pair) co_return net::fail_io(net::IoKind::Other, kNotApplicable);
    // Taken before the read suspends. It is the remote address of the pair selected at the time of
    // the call, not one stored with the data.
    const net::SocketAddr from = pair->remote->addr();
    auto r = co_await recv(buf);
    if (!r) co_return tl::unexpected(r.error());
    co_return net::RecvFrom{*r, from};
}

rt::Task<net::Result<std::size_t>> AgentConn::send(std::span<const std::uint8_t> bytes) {
    if (done) co_return net::fail_io(net::IoKind::Other, kClosed);
    // The receiving agent sorts datagrams by the same test, so such bytes would go to its STUN
    // handling and not to the application.
    if (stun::Message::looks_like_stun(bytes)) co_return net::fail_other(error_name(ErrorKind::ErrIceWriteStunMessage));
    auto pair = selected_pair;
    if (!pair) pair = get_best_available_candidate_pair();
    // Having no usable pair is not an error: nothing is written, the result is 0 and sent stays
    // unchanged.
    if (!pair) co_return std::size_t{0};
    auto r = co_await pair->write(bytes, rt_->clock());
    if (!r) co_return net::fail_io(net::IoKind::Other, r.error().text());
    sent += *r;
    co_return *r;
}

rt::Task<net::Result<std::size_t>> AgentConn::send_to(std::span<const std::uint8_t>, net::SocketAddr) {
    co_return net::fail_io(net::IoKind::Other, kNotApplicable);
}

net::Result<net::SocketAddr> AgentConn::local_addr() const {
    if (!selected_pair) return net::fail_io(net::IoKind::AddrNotAvailable, "Addr Not Available");
    return selected_pair->local->addr();
}

std::optional<net::SocketAddr> AgentConn::remote_addr() const {
    if (!selected_pair) return std::nullopt;
    return selected_pair->remote->addr();
}

rt::Task<net::Result<void>> AgentConn::close() { co_return net::Result<void>{}; }

}  // namespace quoralin::ice::agent

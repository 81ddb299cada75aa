// The checklist, the binding transactions of the checks, and the inbound path of every local
// candidate: its receive loop, STUN verification and the hand-over of application data.
#include "agent/agent_internal.hpp"

#include <algorithm>

#include <quoralin/ice/log.hpp>
#include <quoralin/ice/stun/attributes.hpp>
#include <quoralin/ice/util.hpp>

namespace quoralin::ice::agent {

using log::Level;

// ---- checklist ----

void AgentInternal::add_pair(std::shared_ptr<Candidate> local, std::shared_ptr<Candidate> remote) {
    // There is no duplicate test here: the callers pair a candidate only after it has passed the
    // one for its set. The pair is built with the role the agent has at this moment.
    agent_conn->checklist.push_back(std::make_shared<CandidatePair>(std::move(local), std::move(remote), is_controlling));
}

// Compares with equal instead of by pointer, so another object for the same candidate finds the
// pair too. Null means that the checklist has no such pair.
std::shared_ptr<CandidatePair> AgentInternal::find_pair(const std::shared_ptr<Candidate>& local,
                                                        const std::shared_ptr<Candidate>& remote) const {
    for (const auto& p : agent_conn->checklist)
        if (p->local->equal(*local) && p->remote->equal(*remote)) return p;
    return nullptr;
}

// Walks the checklist once to choose the pairs and count a request for each, then sends. Waiting
// pairs turn InProgress and are pinged in the same pass; pairs in any other state but these two
// are passed over.
rt::Task<void> AgentInternal::ping_all_candidates() {
    auto self = shared_from_this();
    log::line(Level::Trace, "[", get_name(), "]: pinging all candidates");
    // The sends are kept for a second loop because each one can suspend, and a candidate added
    // meanwhile would grow the checklist and invalidate the iterators of a loop over it.
    std::vector<std::pair<std::shared_ptr<Candidate>, std::shared_ptr<Candidate>>> to_ping;
    if (agent_conn->checklist.empty())
        log::line(Level::Warn, "[", get_name(),
                  "]: ping_all_candidates called with no candidate pairs. Connection is not possible yet.");
    for (const auto& p : agent_conn->checklist) {
        if (p->state == CandidatePairState::Waiting) p->state = CandidatePairState::InProgress;
        else if (p->state != CandidatePairState::InProgress) continue;
        // The test comes before the increment. With max_binding_requests at 7, the counts 0 to 7
        // still send, which makes eight requests, and the next pass finds 8 and marks the pair as
        // failed.
        if (p->binding_request_count > max_binding_requests) {
            log::line(Level::Trace, "[", get_name(), "]: max requests reached for pair ", p->to_string(),
                      ", marking it as failed");
            p->state = CandidatePairState::Failed;
        } else {
            ++p->binding_request_count;
            to_ping.emplace_back(p->local, p->remote);
        }
    }
    for (auto& [local, remote] : to_ping) co_await ping_candidate(local, remote);
}

rt::Task<void> AgentInternal::ping_candidate(std::shared_ptr<Candidate> local, std::shared_ptr<Candidate> remote) {
    auto self = shared_from_this();
    // The false leaves out USE-CANDIDATE, so this is an ordinary check that nominates nothing.
    auto msg = build_check(*local, false);
    if (!msg) {
        log::line(Level::Error, msg.error().text());
        co_return;
    }
    co_await send_binding_request(std::move(*msg), std::move(local), std::move(remote));
}

// Builds a check signed for the peer. The order of the last steps is fixed: MESSAGE-INTEGRITY
// covers the attributes in front of it, and FINGERPRINT has to be the last attribute. The first
// step that fails ends the build with its error.
Result<stun::Message> AgentInternal::build_check(const Candidate& local, bool use_candidate) const {
    stun::Message m;
    m.set_type(stun::kBindingRequest);
    m.new_transaction_id();
    auto step = [](stun::Result<void> r) -> Result<void> {
        if (!r) return fail(Error::stun(r.error()));
        return {};
    };
    // The receiver's fragment comes first. With local "aaaa" and remote "bbbb" this sends
    // "bbbb:aaaa", while handle_inbound_stun expects "aaaa:bbbb" from the peer.
    if (auto r = step(stun::add_username(m, creds.remote_ufrag + ":" + creds.local_ufrag)); !r) return fail(r.error());
    if (use_candidate)
        if (auto r = step(stun::add_use_candidate(m)); !r) return fail(r.error());
    if (auto r = step(is_controlling ? stun::add_ice_controlling(m, tie_breaker) : stun::add_ice_controlled(m, tie_breaker)); !r)
        return fail(r.error());
    if (auto r = step(stun::add_priority(m, local.priority())); !r) return fail(r.error());
    // Keyed with the remote password, because the peer verifies requests with its own. Its success
    // response is checked with the same password.
    if (auto r = step(m.add_message_integrity(stun::short_term_key(creds.remote_pwd))); !r) return fail(r.error());
    if (auto r = step(m.add_fingerprint()); !r) return fail(r.error());
    return m;
}

// ---- binding transactions ----

rt::Task<void> AgentInternal::send_binding_request(stun::Message m, std::shared_ptr<Candidate> local,
                                                   std::shared_ptr<Candidate> remote) {
    auto self = shared_from_this();
    if (log::enabled(Level::Trace))
        log::line(Level::Trace, "[", get_name(), "]: ping STUN from ", local->to_string(), " to ", remote->to_string());
    invalidate_pending_binding_requests(rt.now());
    // Recorded before the send suspends, since the answer may be handled before the send returns.
    // The last field remembers whether the request carried USE-CANDIDATE. If the send fails, the
    // entry stays until it expires.
    pending_binding_requests.push_back(
        BindingRequest{rt.now(), m.transaction_id(), remote->addr(), m.contains(stun::attr::UseCandidate)});
    co_await send_stun(m, local, remote);
}

// An entry expires as soon as its age equals kBindingRequestTimeout. A timestamp later than
// filter_time counts as age zero instead of giving a negative age.
void AgentInternal::invalidate_pending_binding_requests(rt::Instant filter_time) {
    const std::size_t before = pending_binding_requests.size();
    std::erase_if(pending_binding_requests, [&](const BindingRequest& r) {
        const rt::Duration age = filter_time > r.timestamp ? filter_time - r.timestamp : rt::Duration::zero();
        return age >= kBindingRequestTimeout;
    });
    const std::size_t dropped = before - pending_binding_requests.size();
    if (dropped > 0)
        log::line(Level::Trace, "[", get_name(), "]: Discarded ", dropped, " binding requests because they expired");
}

// Gives the request that a success response answers and removes it, so a second response with the
// same id finds nothing. Expired entries go first, which makes a late answer count as unknown.
std::optional<BindingRequest> AgentInternal::handle_inbound_binding_success(const stun::TransactionId& id) {
    invalidate_pending_binding_requests(rt.now());
    auto it = std::find_if(pending_binding_requests.begin(), pending_binding_requests.end(),
                           [&](const BindingRequest& r) { return r.transaction_id == id; });
    if (it == pending_binding_requests.end()) return std::nullopt;
    BindingRequest found = *it;
    pending_binding_requests.erase(it);
    return found;
}

// Answers with the request's transaction id, by which the peer matches it, and reports the peer's
// address as seen from here. The key is the local password, the same one the request was verified
// with.
rt::Task<void> AgentInternal::send_binding_success(const stun::Message& request, std::shared_ptr<Candidate> local,
                                                   std::shared_ptr<Candidate> remote) {
    auto self = shared_from_this();
    const net::SocketAddr addr = remote->addr();
    const std::string pwd = creds.local_pwd;
    stun::Message out;
    out.set_transaction_id(request.transaction_id());
    out.set_type(stun::kBindingSuccess);
    // Each step runs only if the one before it succeeded, so r holds the first error and a
    // half-built answer is not sent.
    auto r = stun::add_xor_mapped_address(out, addr);
    if (r) r = out.add_message_integrity(stun::short_term_key(pwd));
    if (r) r = out.add_fingerprint();
    if (!r) {
        log::line(Level::Warn, "[", get_name(), "]: Failed to handle inbound ICE from: ", local->to_string(),
                  " to: ", remote->to_string(), " error: ", r.error().text);
        co_return;
    }
    co_await send_stun(out, std::move(local), std::move(remote));
}

// m is a reference, so callers await this call while they hold the message instead of spawning it.
// A failed write is only traced and does not reach the caller.
rt::Task<void> AgentInternal::send_stun(const stun::Message& m, std::shared_ptr<Candidate> local,
                                        std::shared_ptr<Candidate> remote) {
    auto self = shared_from_this();
    const std::vector<std::uint8_t> bytes = m.bytes();
    auto r = co_await local->write_to(bytes, *remote, rt.clock());
    if (!r) log::line(Level::Trace, "[", get_name(), "]: failed to send STUN message: ", r.error().text());
}

// ---- inbound ----

std::shared_ptr<Candidate> AgentInternal::find_remote_candidate(NetworkType t, const net::SocketAddr& addr) const {
    auto it = remote_candidates.find(t);
    if (it == remote_candidates.end()) return nullptr;
    const std::string ip = addr.ip.to_string();
    for (const auto& c : it->second)
        if (c->address() == ip && c->port() == addr.port) return c;
    return nullptr;
}

// Splits the traffic of a local candidate. Whatever looks like STUN goes to the ICE handling and
// is not handed to the application, even if it fails to decode. The rest must come from a known
// remote candidate of the same network type and lands in the buffer that AgentConn::recv reads.
rt::Task<void> AgentInternal::handle_inbound_datagram(std::shared_ptr<Candidate> local, std::vector<std::uint8_t> bytes,
                                                      net::SocketAddr source) {
    auto self = shared_from_this();
    if (stun::Message::looks_like_stun(bytes)) {
        auto m = stun::Message::decode(bytes);
        if (!m) {
            log::line(Level::Warn, "[", get_name(), "]: Failed to handle decode ICE from ", source.to_string(), " to ",
                      local->to_string(), ": ", m.error().text);
            co_return;
        }
        co_await handle_inbound_stun(std::move(*m), std::move(local), source);
        co_return;
    }
    auto remote = find_remote_candidate(local->network_type(), source);
    if (!remote) {
        log::line(Level::Warn, "[", get_name(), "]: Discarded message, not a valid remote candidate");
        co_return;
    }
    remote->seen(false, rt.wall_ns());
    if (auto w = agent_conn->buffer.write(bytes); !w)
        log::line(Level::Warn, "[", get_name(), "]: failed to write packet: ", w.error().text);
}

// Filters by method and class, then by role, then verifies the credentials, and only then acts.
// The early returns skip the seen call at the end. A Binding indication enters neither branch, so
// for a known remote all it does is reach that call.
rt::Task<void> AgentInternal::handle_inbound_stun(stun::Message m, std::shared_ptr<Candidate> local, net::SocketAddr source) {
    auto self = shared_from_this();
    const stun::MessageType t = m.type();
    const bool binding = t.method == static_cast<std::uint16_t>(stun::Method::Binding);
    if (!binding || t.cls == stun::Class::ErrorResponse) {
        log::line(Level::Trace, "[", get_name(), "]: unhandled STUN from ", source.to_string(), " to ",
                  local->to_string(), " class(", static_cast<int>(t.cls), ") method(", t.method, ")");
        co_return;
    }
    // The two agents must hold opposite roles. A message that claims this agent's own role, or a
    // nomination sent to the controlling side, is dropped, and the roles stay as they are.
    if (is_controlling) {
        if (m.contains(stun::attr::IceControlling)) {
            log::line(Level::Debug, "[", get_name(), "]: inbound is_controlling && a.is_controlling == true");
            co_return;
        }
        if (m.contains(stun::attr::UseCandidate)) {
            log::line(Level::Debug, "[", get_name(), "]: use_candidate && a.is_controlling == true");
            co_return;
        }
    } else if (m.contains(stun::attr::IceControlled)) {
        log::line(Level::Debug, "[", get_name(), "]: inbound is_controlled && a.is_controlling == false");
        co_return;
    }

    auto remote = find_remote_candidate(local->network_type(), source);
    if (t.cls == stun::Class::SuccessResponse) {
        if (auto r = util::assert_inbound_message_integrity(m, creds.remote_pwd); !r) {
            log::line(Level::Warn, "[", get_name(), "]: discard message from (", source.to_string(), "), ", r.error().text());
            co_return;
        }
        if (!remote) {
            log::line(Level::Warn, "[", get_name(), "]: discard success message from (", source.to_string(),
                      "), no such remote");
            co_return;
        }
        co_await handle_success_response(m, local, remote, source);
    } else if (t.cls == stun::Class::Request) {
        auto ok = util::assert_inbound_username(m, creds.local_ufrag + ":" + creds.remote_ufrag);
        // Requests are verified with the local password, since the peer signs with the receiver's.
        // If the username test has failed, its error stays in ok and this test is skipped.
        if (ok) ok = util::assert_inbound_message_integrity(m, creds.local_pwd);
        if (!ok) {
            log::line(Level::Warn, "[", get_name(), "]: discard message from (", source.to_string(), "), ",
                      ok.error().text());
            co_return;
        }
        // A request with valid credentials from an unlisted address reveals a peer-reflexive
        // candidate. Adding it comes before the handling below, because the adding is what pairs
        // it with the local candidates.
        if (!remote) {
            PeerReflexiveCandidateConfig cfg;
            cfg.base.network = "udp4";
            cfg.base.address = source.ip.to_string();
            cfg.base.port = source.port;
            cfg.base.component = local->component();
            auto prflx = candidate::new_candidate_peer_reflexive(std::move(cfg));
            if (!prflx) {
                log::line(Level::Error, "[", get_name(), "]: Failed to create new remote prflx candidate (",
                          prflx.error().text(), ")");
                co_return;
            }
            remote = std::make_shared<Candidate>(std::move(*prflx));
            log::line(Level::Debug, "[", get_name(), "]: adding a new peer-reflexive candidate: ", source.to_string(), " ");
            co_await add_remote_candidate(remote);
        }
        log::line(Level::Trace, "[", get_name(), "]: inbound STUN (Request) from ", source.to_string(), " to ",
                  local->to_string());
        co_await handle_binding_request(m, local, remote);
    }
    if (remote) remote->seen(false, rt.wall_ns());
}

rt::Task<void> AgentInternal::handle_success_response(stun::Message m, std::shared_ptr<Candidate> local,
                                                      std::shared_ptr<Candidate> remote, net::SocketAddr source) {
    if (is_controlling)
        co_await controlling_handle_success_response(std::move(m), std::move(local), std::move(remote), source);
    else
        co_await controlled_handle_success_response(std::move(m), std::move(local), std::move(remote), source);
}

rt::Task<void> AgentInternal::handle_binding_request(stun::Message m, std::shared_ptr<Candidate> local,
                                                     std::shared_ptr<Candidate> remote) {
    if (is_controlling)
        co_await controlling_handle_binding_request(std::move(m), std::move(local), std::move(remote));
    else
        co_await controlled_handle_binding_request(std::move(m), std::move(local), std::move(remote));
}

namespace agent_internal {

// Takes shared ownership of the socket and the buffer, so both stay alive while the read runs,
// even if the caller has stopped waiting. The STUN gathering relies on this too.
rt::Task<net::Result<net::RecvFrom>> read_into(std::shared_ptr<net::PacketConn> conn,
                                               std::shared_ptr<std::vector<std::uint8_t>> buf) {
    co_return co_await conn->recv_from(*buf);
}

// Runs for one local candidate until its close signal fires or a read fails; a failed read is not
// retried. Each datagram is handled to its end before the next read, so the datagrams of one
// candidate keep their order.
rt::Task<void> candidate_recv_loop(std::shared_ptr<AgentInternal> agent, std::shared_ptr<Candidate> local,
                                   rt::SignalReceiver close_rx, std::optional<rt::SignalReceiver> start_rx,
                                   std::shared_ptr<net::PacketConn> conn) {
    rt::Runtime& rt = agent->rt;
    if (start_rx) {
        const std::size_t which = co_await rt::select(rt, start_rx->source(), close_rx.source());
        // select gives the position of the source that fired, so 1 means the close signal, here
        // and in the loop below.
        if (which == 1) co_return;
        start_rx.reset();
    }
    auto buf = std::make_shared<std::vector<std::uint8_t>>(8192, 0);
    for (;;) {
        rt::Pending<net::Result<net::RecvFrom>> read(rt, read_into(conn, buf));
        const std::size_t which = co_await rt::select(rt, read.source(), close_rx.source());
        if (which == 1) co_return;
        auto r = read.take();
        if (!r) co_return;
        // Only the received bytes are copied out, as buf is used again for the next read: a
        // datagram of 100 bytes gives a vector of 100, not of 8192.
        std::vector<std::uint8_t> bytes(buf->begin(), buf->begin() + static_cast<std::ptrdiff_t>(r->n));
        co_await agent->handle_inbound_datagram(local, std::move(bytes), r->from);
    }
}

}  // namespace agent_internal

}  // namespace quoralin::ice::agent

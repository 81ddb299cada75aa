// The selectors of both roles: the controlling agent nominates with USE-CANDIDATE and selects
// on the nomination's success; the controlled agent answers with triggered checks and selects
// the pair its peer nominates.
#include "agent/agent_internal.hpp"

#include <quoralin/ice/log.hpp>
#include <quoralin/ice/stun/attributes.hpp>

namespace quoralin::ice::agent {

using log::Level;

// ---- controlling ----

void AgentInternal::controlling_start() {
    // Drops any earlier nomination and restarts the clock that is_nominatable measures from, so
    // each start of the controlling role waits out the acceptance times afresh.
    nominated_pair.reset();
    start_time = rt.now();
}

// Tells whether enough time has passed since controlling_start to accept a candidate of this type.
// The comparison is strict: with a wait of 200 ms, an elapsed time of exactly 200 ms still gives
// false. An unspecified type is logged and never accepted.
bool AgentInternal::is_nominatable(const Candidate& c) const {
    const rt::Instant now = rt.now();
    // A clock reading at or before the start counts as zero elapsed, so the subtraction cannot go
    // negative.
    const rt::Duration elapsed = now > start_time ? now - start_time : rt::Duration::zero();
    switch (c.candidate_type()) {
        case CandidateType::Host: return elapsed > host_acceptance_wait;
        case CandidateType::ServerReflexive: return elapsed > srflx_acceptance_wait;
        case CandidateType::PeerReflexive: return elapsed > prflx_acceptance_wait;
        case CandidateType::Relay: return elapsed > relay_acceptance_wait;
        case CandidateType::Unspecified: break;
    }
    log::line(Level::Error, "is_nominatable invalid candidate type ", to_string(c.candidate_type()));
    return false;
}

// Sends one nominating check for nominated_pair and does not select anything itself. Selection
// follows in controlling_handle_success_response once the answer arrives; until then
// controlling_contact_candidates calls this again on each round.
rt::Task<void> AgentInternal::nominate_pair() {
    auto self = shared_from_this();
    // A local copy keeps the same pair for the whole coroutine, even if the member is reset or
    // replaced while the send is suspended.
    auto pair = nominated_pair;
    if (!pair) co_return;
    auto msg = build_check(*pair->local, true);
    if (!msg) {
        log::line(Level::Error, msg.error().text());
        co_return;
    }
    log::line(Level::Trace, "ping STUN (nominate candidate pair from ", pair->local->to_string(), " to ",
              pair->remote->to_string());
    co_await send_binding_request(std::move(*msg), pair->local, pair->remote);
}

// Returns true whenever a pair was selected on entry, even if validation then fails. Callers
// therefore do no nominating or pinging in that round, and a failed validation only skips the
// keepalive.
rt::Task<bool> AgentInternal::keep_selected_pair() {
    if (!agent_conn->get_selected_pair()) co_return false;
    const bool valid = co_await validate_selected_pair();
    if (valid) {
        log::line(Level::Trace, "[", get_name(), "]: checking keepalive");
        co_await check_keepalive();
    }
    co_return true;
}

// One round of the controlling role, tried in order: look after the selected pair, repeat a
// pending nomination, nominate the best valid pair, or ping every candidate. Only the first step
// that applies runs.
rt::Task<void> AgentInternal::controlling_contact_candidates() {
    auto self = shared_from_this();
    if (lite) log::line(Level::Trace, "now falling back to full agent");
    const bool have_nominated = nominated_pair != nullptr;
    if (co_await keep_selected_pair()) co_return;
    if (have_nominated) {
        co_await nominate_pair();
        co_return;
    }
    auto best = agent_conn->get_best_valid_candidate_pair();
    // Both ends must have outlasted the wait for their own type, so the longer wait decides. A
    // host candidate paired with a relay one has to pass the host wait and the relay wait.
    if (best && is_nominatable(*best->local) && is_nominatable(*best->remote)) {
        if (auto again = agent_conn->get_best_valid_candidate_pair()) {
            again->nominated = true;
            nominated_pair = again;
            log::line(Level::Trace, "Nominatable pair found, nominating (", again->local->to_string(), ", ",
                      again->remote->to_string(), ")");
        }
        // If the second lookup found no pair, nominated_pair is still null here and nominate_pair
        // returns without sending.
        co_await nominate_pair();
        co_return;
    }
    co_await ping_all_candidates();
}

// Answers the peer's check first, then uses it as a chance to nominate without waiting for the
// next contact round. A pair seen for the first time is only added, since it has no successful
// check behind it yet.
rt::Task<void> AgentInternal::controlling_handle_binding_request(stun::Message m, std::shared_ptr<Candidate> local,
                                                                 std::shared_ptr<Candidate> remote) {
    auto self = shared_from_this();
    log::line(Level::Trace, "controlling_selector: send_binding_success");
    co_await send_binding_success(m, local, remote);
    auto p = find_pair(local, remote);
    if (!p) {
        log::line(Level::Trace, "controlling_selector: add_pair");
        add_pair(local, remote);
        co_return;
    }
    const bool nothing_nominated = nominated_pair == nullptr;
    if (log::enabled(Level::Trace))
        log::line(Level::Trace, "controlling_selector: after find_pair ", p->to_string(), ", p.state: ",
                  static_cast<int>(p->state), ", ", nothing_nominated);
    // Nomination from here needs a pair that has already succeeded, with nothing nominated and
    // nothing selected, so a later request cannot displace an earlier choice.
    if (p->state != CandidatePairState::Succeeded || !nothing_nominated || agent_conn->get_selected_pair()) co_return;
    auto best = agent_conn->get_best_available_candidate_pair();
    if (!best) {
        log::line(Level::Trace, "No best pair available");
        co_return;
    }
    // The pair that carried this request must itself be the best available one. If a better pair
    // exists, this request nominates nothing.
    if (best->equal(*p) && is_nominatable(*p->local) && is_nominatable(*p->remote)) {
        log::line(Level::Trace, "The candidate (", p->local->to_string(), ", ", p->remote->to_string(),
                  ") is the best candidate available, marking it as nominated");
        nominated_pair = p;
        co_await nominate_pair();
    }
}

rt::Task<void> AgentInternal::controlling_handle_success_response(stun::Message m, std::shared_ptr<Candidate> local,
                                                                  std::shared_ptr<Candidate> remote, net::SocketAddr source) {
    auto self = shared_from_this();
    auto accepted = accept_success_response(m, local, remote, source);
    if (!accepted) co_return;
    const auto& [p, pending] = *accepted;
    const bool none_selected = agent_conn->get_selected_pair() == nullptr;
    log::line(Level::Trace, "[", get_name(), "]: Found valid candidate pair: ", p->to_string(),
              ", isUseCandidate: ", pending.is_use_candidate);
    // Success of an ordinary check only marks the pair as succeeded. Selection needs the answered
    // request to have been a nomination, and the first pair selected stays.
    if (pending.is_use_candidate && none_selected) co_await set_selected_pair(p);
}

// Shared by both roles: matches a success response to its request and marks the pair as succeeded.
// Each rejection returns nullopt before any pair state is changed, so callers can simply stop.
std::optional<std::pair<std::shared_ptr<CandidatePair>, BindingRequest>> AgentInternal::accept_success_response(
    const stun::Message& m, const std::shared_ptr<Candidate>& local, const std::shared_ptr<Candidate>& remote,
    const net::SocketAddr& source) {
    auto pending = handle_inbound_binding_success(m.transaction_id());
    if (!pending) {
        log::line(Level::Warn, "[", get_name(), "]: discard message from (", source.to_string(), "), unknown TransactionID");
        return std::nullopt;
    }
    // The answer must come from the exact address the request went to. A request sent to port 5000
    // and answered from port 5001 is dropped, even though the transaction ID matches.
    if (pending->destination != source) {
        log::line(Level::Debug, "[", get_name(), "]: discard message: transaction source and destination does not match expected(",
                  pending->destination.to_string(), "), actual(", source.to_string(), ")");
        return std::nullopt;
    }
    auto p = find_pair(local, remote);
    if (!p) {
        log::line(Level::Error, "[", get_name(), "]: Success response from invalid candidate pair");
        return std::nullopt;
    }
    p->state = CandidatePairState::Succeeded;
    return std::pair{std::move(p), std::move(*pending)};
}

// ---- controlled ----

rt::Task<void> AgentInternal::controlled_contact_candidates() {
    auto self = shared_from_this();
    // In lite mode this round only validates the selected pair; it sends neither keepalives nor
    // checks from here.
    if (lite) {
        (void)co_await validate_selected_pair();
        co_return;
    }
    if (co_await keep_selected_pair()) co_return;
    co_await ping_all_candidates();
}

rt::Task<void> AgentInternal::controlled_handle_binding_request(stun::Message m, std::shared_ptr<Candidate> local,
                                                                std::shared_ptr<Candidate> remote) {
    auto self = shared_from_this();
    if (!find_pair(local, remote)) add_pair(local, remote);
    // Looked up again because the pair may have just been added; the code below needs the stored
    // object to change its state.
    auto p = find_pair(local, remote);
    if (!p) co_return;
    // A nomination takes effect at once if our own check on the pair has succeeded. Otherwise it
    // is remembered in nominate_on_success, and controlled_handle_success_response completes it.
    // An already selected pair is not replaced in either case.
    if (m.contains(stun::attr::UseCandidate)) {
        if (p->state == CandidatePairState::Succeeded) {
            if (!agent_conn->get_selected_pair()) co_await set_selected_pair(p);
        } else {
            p->nominate_on_success = true;
        }
    }
    co_await send_binding_success(m, local, remote);
    // The triggered check tests the pair from our side. Its success is what lets a remembered
    // nomination turn into a selection.
    co_await ping_candidate(local, remote);
}

rt::Task<void> AgentInternal::controlled_handle_success_response(stun::Message m, std::shared_ptr<Candidate> local,
                                                                 std::shared_ptr<Candidate> remote, net::SocketAddr source) {
    auto self = shared_from_this();
    auto accepted = accept_success_response(m, local, remote, source);
    if (!accepted) co_return;
    const auto& p = accepted->first;
    log::line(Level::Trace, "[", get_name(), "]: Found valid candidate pair: ", p->to_string());
    if (p->nominate_on_success && !agent_conn->get_selected_pair()) co_await set_selected_pair(p);
}

}  // namespace quoralin::ice::agent

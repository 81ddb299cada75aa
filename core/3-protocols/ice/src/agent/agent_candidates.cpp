// The local and remote candidate sets: additions with their duplicate test and pairing, the
// background tasks that add remote candidates (and resolve ".local" names first), deletion.
#include "agent/agent_internal.hpp"

#include <quoralin/ice/log.hpp>
#include <quoralin/ice/mdns/mdns.hpp>

namespace quoralin::ice::agent {

using log::Level;

std::size_t AgentInternal::remote_candidate_count() const {
    std::size_t n = 0;
    for (const auto& [type, list] : remote_candidates) n += list.size();
    return n;
}

// Starts the receive loop, stores the candidate, pairs it with the known remotes of its network
// type and only then announces it on candidate_tx. A duplicate leaves at the co_return below, so
// it is neither paired nor announced.
rt::Task<void> AgentInternal::add_candidate(std::shared_ptr<Candidate> c) {
    auto self = shared_from_this();
    // Without a start signal the optional stays empty and the receive loop reads at once;
    // otherwise the loop waits for the signal first.
    std::optional<rt::SignalReceiver> start_rx;
    if (start_signal_tx) start_rx.emplace(start_signal_tx->subscribe());

    rt::SignalSender close_tx;
    rt::SignalReceiver close_rx = close_tx.subscribe();
    auto slot = c->close_signal();
    slot->sender = std::move(close_tx);  // an older sender is dropped, which fires it

    if (auto conn = c->conn()) {
        rt.spawn(agent_internal::candidate_recv_loop(self, c, close_rx, std::move(start_rx), conn));
    } else {
        log::line(Level::Error, "[", get_name(), "]: Can't start due to conn is_none");
    }

    const NetworkType t = c->network_type();
    {
        auto guard = co_await local_lock.lock();
        auto& list = local_candidates[t];
        for (const auto& existing : list) {
            if (!existing->equal(*c)) continue;
            if (auto r = co_await c->close(); !r)
                log::line(Level::Warn, "[", get_name(), "]: Failed to close duplicate candidate: ", r.error().text());
            if (list.empty()) local_candidates.erase(t);
            co_return;
        }
        list.push_back(c);
    }

    std::vector<std::shared_ptr<Candidate>> remotes;
    if (auto it = remote_candidates.find(t); it != remote_candidates.end()) remotes = it->second;
    for (const auto& r : remotes) add_pair(c, r);
    request_connectivity_check();

    // The local copy of the cell keeps its lock and sender alive across the awaits. The guard is
    // held until the send has ended, and set_gathering_state takes the same lock, so the end
    // marker cannot overtake a candidate that is being sent.
    auto cell = candidate_tx;
    auto guard = co_await cell->lock.lock();
    if (cell->tx) {
        auto tx = *cell->tx;
        (void)co_await tx.send(c);
    }
}

// Used by the background tasks and by handle_inbound_stun for a new peer-reflexive candidate. It
// takes remote_lock itself. A duplicate, or a candidate over the limit, returns before the
// pairing, so the checklist gets no entry for it.
rt::Task<void> AgentInternal::add_remote_candidate(std::shared_ptr<Candidate> c) {
    auto self = shared_from_this();
    const NetworkType t = c->network_type();
    {
        auto guard = co_await remote_lock.lock();
        auto it = remote_candidates.find(t);
        if (it != remote_candidates.end())
            for (const auto& existing : it->second)
                if (existing->equal(*c)) co_return;
        // The limit counts all network types together. It is tested after the duplicate search, so
        // a known candidate returns quietly even when the set is full, and before the insertion,
        // so a new one is stored only while the count is below the limit.
        if (remote_candidate_count() >= kMaxRemoteCandidates) {
            log::line(Level::Warn, "[", get_name(), "]: remote candidate dropped, ", kMaxRemoteCandidates,
                      " are already stored: ", c->to_string());
            co_return;
        }
        remote_candidates[t].push_back(c);
    }
    std::vector<std::shared_ptr<Candidate>> locals;
    if (auto it = local_candidates.find(t); it != local_candidates.end()) locals = it->second;
    for (const auto& l : locals) add_pair(l, c);
    request_connectivity_check();
}

namespace {
// lock and map point into the agent, so self has to be held for the whole coroutine. The map is
// cleared after the last close, and a failed close is logged without keeping the rest from being
// closed.
rt::Task<void> close_all(std::shared_ptr<AgentInternal> self, rt::AsyncMutex* lock, CandidateMap* map) {
    auto guard = co_await lock->lock();
    for (const auto& [type, list] : *map) {
        for (const auto& c : list) {
            if (auto r = co_await c->close(); !r)
                log::line(Level::Warn, "[", self->get_name(), "]: Failed to close candidate ", c->to_string(), ": ",
                          r.error().text());
        }
    }
    map->clear();
}
}  // namespace

rt::Task<void> AgentInternal::delete_all_candidates() {
    auto self = shared_from_this();
    co_await close_all(self, &local_lock, &local_candidates);
    co_await close_all(self, &remote_lock, &remote_candidates);
}

rt::Task<void> add_remote_candidate_task(std::shared_ptr<AgentInternal> internal, std::shared_ptr<Candidate> c) {
    co_await internal->add_remote_candidate(std::move(c));
}

namespace {
// Counts a running resolution for as long as its task lives, also when the runtime drops it.
struct ResolutionSlot {
    std::shared_ptr<AgentInternal> agent;
    explicit ResolutionSlot(std::shared_ptr<AgentInternal> a) : agent(std::move(a)) {}
    // Moving the shared_ptr empties the source, so of the slots that a chain of moves leaves
    // behind just one decrements the counter. The increment is not done here but by whoever
    // creates the slot.
    ResolutionSlot(ResolutionSlot&& o) noexcept : agent(std::move(o.agent)) {}
    ResolutionSlot(const ResolutionSlot&) = delete;
    ~ResolutionSlot() {
        if (agent) --agent->mdns_resolutions;
    }
};

// The unnamed slot is moved into the coroutine frame and destroyed with it, which ties the count
// to the task without a line in the body.
rt::Task<void> resolve_counted(std::shared_ptr<AgentInternal> internal, std::shared_ptr<Candidate> c,
                               std::shared_ptr<mdns::Conn> conn, ResolutionSlot) {
    co_await resolve_and_add_mdns_candidate(std::move(internal), std::move(c), std::move(conn));
}
}  // namespace

rt::Task<void> resolve_and_add_mdns_candidate(std::shared_ptr<AgentInternal> internal, std::shared_ptr<Candidate> c,
                                              std::shared_ptr<mdns::Conn> mdns_conn) {
    if (!mdns_conn) co_return;
    // Has to stay alive for the whole query, because dropping a sender fires its signal.
    rt::SignalSender close_query;
    auto answer = co_await mdns_conn->query(c->address(), close_query.subscribe());
    if (!answer) {
        log::line(Level::Warn, "Failed to discover mDNS candidate ", c->address(), ": ", answer.error().text);
        co_return;
    }
    if (!c->set_ip(answer->second.ip)) co_return;
    co_await internal->add_remote_candidate(std::move(c));
}

// ---- public entry point ----

Result<void> Agent::add_remote_candidate(std::shared_ptr<Candidate> c) {
    // c must not be null, as it is dereferenced right away. The result is a success on every path:
    // ignored and dropped candidates show up only in the log, and whatever fails later does so in
    // the spawned task.
    if (c->tcp_type() == TcpType::Active) {
        log::line(Level::Info, "Ignoring remote candidate with tcpType active: ", c->to_string());
        return {};
    }
    const std::string& a = c->address();
    // The size test comes first because a.size() - 6 would wrap around for shorter names. For
    // "abc.local", of size 9, the comparison starts at index 3 and matches.
    if (c->candidate_type() == CandidateType::Host && a.size() >= 6 && a.compare(a.size() - 6, 6, ".local") == 0) {
        if (mdns_mode_ == MulticastDnsMode::Disabled) {
            log::line(Level::Warn, "remote mDNS candidate added, but mDNS is disabled: (", a, ")");
            return {};
        }
        if (internal_->mdns_resolutions >= AgentInternal::kMaxMdnsResolutions) {
            log::line(Level::Warn, "remote mDNS candidate dropped, ", AgentInternal::kMaxMdnsResolutions,
                      " resolutions are already running: (", a, ")");
            return {};
        }
        // Counted before the spawn, so that the next call sees it even if the task has not run
        // yet; the slot passed along takes it back.
        ++internal_->mdns_resolutions;
        internal_->rt.spawn(resolve_counted(internal_, std::move(c), mdns_conn_, ResolutionSlot(internal_)));
        return {};
    }
    internal_->rt.spawn(add_remote_candidate_task(internal_, std::move(c)));
    return {};
}

}  // namespace quoralin::ice::agent

// The agent's shared state: its channels and notifiers, the connection-state machine, the
// selected pair with its validation and keepalives, the start of the checks and the check loop.
#include "agent/agent_internal.hpp"

#include <quoralin/ice/log.hpp>
#include <quoralin/primitives/random.hpp>

namespace quoralin::ice::agent {

using log::Level;

// Passes the value through connection_state_from_byte first, so an enum holding a byte outside the
// known range prints as "Unspecified" instead of matching no case.
const char* to_string(ConnectionState s) {
    switch (connection_state_from_byte(static_cast<std::uint8_t>(s))) {
        case ConnectionState::New: return "New";
        case ConnectionState::Checking: return "Checking";
        case ConnectionState::Connected: return "Connected";
        case ConnectionState::Completed: return "Completed";
        case ConnectionState::Failed: return "Failed";
        case ConnectionState::Disconnected: return "Disconnected";
        case ConnectionState::Closed: return "Closed";
        case ConnectionState::Unspecified: break;
    }
    return "Unspecified";
}

// Accepts 0 to 7 and maps the rest to Unspecified: 3 is cast as it stands, 8 or 255 becomes
// Unspecified. The limit has to move if an enumerator is added.
ConnectionState connection_state_from_byte(std::uint8_t b) {
    return b <= 7 ? static_cast<ConnectionState>(b) : ConnectionState::Unspecified;
}

AgentInternal::AgentInternal(rt::Runtime& r)
    : rt(r), local_lock(r), remote_lock(r), pair_change_lock(r), state_lock(r) {}

// Builds the agent with the sending ends stored inside it and hands the receiving ends back
// separately. Pass those to start_on_connection_state_change_routine: the channels hold one item
// each, so without a reader a second send would wait.
std::pair<std::shared_ptr<AgentInternal>, AgentInternal::Receivers> AgentInternal::create(rt::Runtime& rt,
                                                                                        const AgentConfig& config) {
    auto ai = std::make_shared<AgentInternal>(rt);
    auto [state_tx, state_rx] = rt::channel<ConnectionState>(rt, 1);
    auto [cand_tx, cand_rx] = rt::channel<std::shared_ptr<Candidate>>(rt, 1);
    auto [pair_tx, pair_rx] = rt::channel<Unit>(rt, 1);
    rt::SignalSender connected;
    rt::SignalSender done;
    auto [force_tx, force_rx] = rt::channel<bool>(rt, 1);
    rt::SignalSender start;

    ai->state_tx.emplace(std::move(state_tx));
    ai->candidate_tx = std::make_shared<CandidateTxCell>(rt);
    ai->candidate_tx->tx.emplace(std::move(cand_tx));
    ai->pair_change_tx.emplace(std::move(pair_tx));
    // Subscribe before the move on the next line, since the local sender is moved from after it.
    // The done signal below follows the same order.
    ai->connected_rx.emplace(connected.subscribe());
    ai->connected_tx.emplace(std::move(connected));
    ai->check_loop_rx.emplace(done.subscribe(), std::move(force_rx));
    ai->done_tx.emplace(std::move(done));
    ai->force_contact_tx.emplace(std::move(force_tx));
    ai->start_signal_tx.emplace(std::move(start));

    // All eight bytes are overwritten with random data, giving a 64-bit tie-breaker.
    std::uint64_t tie = 0;
    primitives::random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&tie), sizeof tie));
    ai->tie_breaker = tie;
    ai->is_controlling = config.is_controlling;
    ai->lite = config.lite;
    ai->start_time = rt.now();
    ai->connection_state = ConnectionState::New;
    ai->agent_conn = std::make_shared<AgentConn>(rt);
    return {ai, Receivers{std::move(state_rx), std::move(cand_rx), std::move(pair_rx)}};
}

// ---- event delivery ----

void AgentInternal::start_on_connection_state_change_routine(std::shared_ptr<AgentInternal> self, Receivers rx) {
    rt::Runtime& rt = self->rt;
    rt.spawn(agent_internal::pair_change_notifier_task(std::move(rx.pair_change_rx), self));
    rt.spawn(agent_internal::state_and_candidate_notifier_task(std::move(rx.state_rx), std::move(rx.candidate_rx), self));
}

namespace agent_internal {

// Each message is only a wake-up; the pair is read from agent_conn at delivery. If the selection
// changes again while a handler runs, the next call reports the newest pair rather than the one
// that caused the message. The task owns a reference to the agent, and the agent owns a sender, so
// it ends only once pair_change_tx has been emptied and copies of it are gone.
rt::Task<void> pair_change_notifier_task(rt::Receiver<Unit> rx, std::shared_ptr<AgentInternal> agent) {
    for (;;) {
        auto msg = co_await rx.recv();
        if (!msg) co_return;
        // Holding the cell by shared pointer keeps the handler alive through the wait, even if
        // another one is installed meanwhile.
        auto cell = agent->on_selected_candidate_pair_change_handler;
        auto pair = agent->agent_conn->get_selected_pair();
        if (!cell || !pair || !cell->handler) continue;
        co_await cell->handler(pair->local, pair->remote);
    }
}

namespace {
// Without a handler the event is consumed and dropped, so a handler set later does not see earlier
// states.
rt::Task<void> deliver_state(const std::shared_ptr<AgentInternal>& agent, ConnectionState s) {
    auto cell = agent->on_connection_state_change_handler;
    if (cell && cell->handler) co_await cell->handler(s);
}
rt::Task<void> deliver_candidate(const std::shared_ptr<AgentInternal>& agent, std::shared_ptr<Candidate> c) {
    auto cell = agent->on_candidate_handler;
    if (cell && cell->handler) co_await cell->handler(std::move(c));
}
}  // namespace

// One task serves both channels and waits for each handler to finish, so the state and candidate
// handlers never overlap. When either channel closes, the select loop ends and the remaining
// channel is read alone until it closes too.
rt::Task<void> state_and_candidate_notifier_task(rt::Receiver<ConnectionState> state_rx,
                                                 rt::Receiver<std::shared_ptr<Candidate>> candidate_rx,
                                                 std::shared_ptr<AgentInternal> agent) {
    rt::Runtime& rt = agent->rt;
    bool states_open = true;
    bool candidates_open = true;
    while (states_open && candidates_open) {
        // The result is the position of the ready source in the argument list: 0 for states, 1 for
        // candidates.
        const std::size_t which = co_await rt::select(rt, state_rx.source(), candidate_rx.source());
        if (which == 0) {
            // This task is the sole reader, so a ready source that yields nothing means the
            // channel has closed, not that another reader took the item.
            auto s = state_rx.try_recv();
            if (!s) {
                states_open = false;
                break;
            }
            co_await deliver_state(agent, *s);
        } else {
            auto c = candidate_rx.try_recv();
            if (!c) {
                candidates_open = false;
                break;
            }
            co_await deliver_candidate(agent, std::move(*c));
        }
    }
    // A closed channel would stay ready and make select return at once every time, hence the plain
    // recv loops for whichever is left.
    if (!states_open) {
        for (;;) {
            auto c = co_await candidate_rx.recv();
            if (!c) break;
            co_await deliver_candidate(agent, std::move(*c));
        }
    } else {
        for (;;) {
            auto s = co_await state_rx.recv();
            if (!s) break;
            co_await deliver_state(agent, *s);
        }
    }
}

}  // namespace agent_internal

// ---- connection states ----

rt::Task<void> AgentInternal::update_connection_state(ConnectionState s) {
    // Keeps the agent alive across the waits below, as the coroutine frame itself holds just a raw
    // this. The other coroutine members here do the same.
    auto self = shared_from_this();
    // One lock from the comparison to the end of the send, so that states reach the handler in
    // the order they were stored and the last one delivered is the one held.
    auto guard = co_await state_lock.lock();
    // Validation calls this on every round with the current state, so repeats must end here
    // without an event.
    if (connection_state == s) co_return;
    // Candidates are deleted before Failed is stored and announced, so the handler hears of the
    // failure after the cleanup.
    if (s == ConnectionState::Failed) co_await delete_all_candidates();
    log::line(Level::Info, "[", get_name(), "]: Setting new connection state: ", to_string(s));
    connection_state = s;
    if (state_tx) {
        // Sends through a copy, so emptying state_tx during the wait does not destroy the sender
        // in use.
        auto tx = *state_tx;
        (void)co_await tx.send(s);
    }
}

// Stores the pair first, then reports Connected, then the pair change, because the notifier reads
// the stored pair when the message reaches it. A null pair just clears the selection: no state
// change and no event.
rt::Task<void> AgentInternal::set_selected_pair(std::shared_ptr<CandidatePair> p) {
    auto self = shared_from_this();
    if (log::enabled(Level::Trace))
        log::line(Level::Trace, "[", get_name(), "]: Set selected candidate pair: ", p ? p->to_string() : "none");
    if (!p) {
        agent_conn->selected_pair.reset();
        co_return;
    }
    p->nominated = true;
    agent_conn->selected_pair = p;
    co_await update_connection_state(ConnectionState::Connected);
    {
        auto guard = co_await pair_change_lock.lock();
        if (pair_change_tx) {
            auto tx = *pair_change_tx;
            (void)co_await tx.send(Unit{});
        }
    }
    // Dropping the sender signals whoever waits on connected_rx. It happens with the first
    // selected pair; for later pairs the optional is already empty.
    connected_tx.reset();
}

// Derives the state from how long the remote has been silent. With disconnected_timeout 5 s and
// failed_timeout 25 s, 6 s of silence gives Disconnected, 31 s gives Failed, and fresh traffic
// brings back Connected. A zero timeout turns its own transition off. True means that a pair was
// selected on entry, even if this call has just moved the agent to Failed.
rt::Task<bool> AgentInternal::validate_selected_pair() {
    auto self = shared_from_this();
    auto pair = agent_conn->get_selected_pair();
    if (!pair) co_return false;
    const std::uint64_t now = rt.wall_ns();
    const std::uint64_t last = pair->remote->last_received();
    // The subtraction is unsigned, so a last-received time at or after now counts as zero silence
    // instead of wrapping to a huge value.
    const rt::Duration silence(now > last ? static_cast<std::int64_t>(now - last) : 0);
    // Failure is measured from the last packet, not from the moment of disconnection, so the two
    // timeouts are added. Zero must stay zero here, as it means never fail.
    rt::Duration total = failed_timeout;
    if (total != rt::Duration::zero()) total = failed_timeout + disconnected_timeout;
    if (total != rt::Duration::zero() && silence > total)
        co_await update_connection_state(ConnectionState::Failed);
    else if (disconnected_timeout != rt::Duration::zero() && silence > disconnected_timeout)
        co_await update_connection_state(ConnectionState::Disconnected);
    else
        co_await update_connection_state(ConnectionState::Connected);
    co_return true;
}

// Pings the selected pair once keepalive_interval has passed since the previous ping; zero
// disables it. last_keepalive starts at 0, so the first call with a pair pings at once.
rt::Task<void> AgentInternal::check_keepalive() {
    auto self = shared_from_this();
    auto pair = agent_conn->get_selected_pair();
    if (!pair) co_return;
    auto local = pair->local;
    auto remote = pair->remote;
    if (keepalive_interval == rt::Duration::zero()) co_return;
    const std::uint64_t now = rt.wall_ns();
    const std::uint64_t elapsed = now > last_keepalive ? now - last_keepalive : 0;
    if (elapsed < static_cast<std::uint64_t>(keepalive_interval.count())) co_return;
    // Recorded before the wait, so the interval runs from the start of the ping.
    last_keepalive = now;
    co_await ping_candidate(local, remote);
}

// Never waits. The channel holds one request, so asking again while one is pending adds nothing:
// the next round serves both.
void AgentInternal::request_connectivity_check() {
    if (force_contact_tx) (void)force_contact_tx->try_send(true);
}

// Works once per agent: start_signal_tx doubles as the "not started yet" mark. The arguments are
// checked before anything is written, so a call rejected for an empty ufrag or password can be
// repeated.
rt::Task<Result<void>> AgentInternal::start_connectivity_checks(bool controlling, std::string remote_ufrag,
                                                                std::string remote_pwd) {
    auto self = shared_from_this();
    if (!start_signal_tx) co_return fail(ErrorKind::ErrMultipleStart);
    if (remote_ufrag.empty()) co_return fail(ErrorKind::ErrRemoteUfragEmpty);
    if (remote_pwd.empty()) co_return fail(ErrorKind::ErrRemotePwdEmpty);
    creds.remote_ufrag = std::move(remote_ufrag);
    creds.remote_pwd = std::move(remote_pwd);
    is_controlling = controlling;
    // Reads is_controlling, so the role must be set first. Credentials and role are also in place
    // before the start signal lets the receive loops run.
    start_selector();
    start_signal_tx.reset();  // releases the receive loops waiting for the start
    co_await update_connection_state(ConnectionState::Checking);
    // Queued before the loop is spawned, so its first select finds the request and the first round
    // does not wait out a full interval.
    request_connectivity_check();
    const rt::Instant checking_start = rt.now();
    if (check_loop_rx) {
        auto [done, force] = std::move(*check_loop_rx);
        check_loop_rx.reset();
        rt.spawn(agent_internal::connectivity_check_loop(self, std::move(done), std::move(force), checking_start));
    }
    co_return Result<void>{};
}

void AgentInternal::start_selector() {
    if (is_controlling) controlling_start();
    // The controlled selector keeps nothing to reset.
}

// One round of the check loop. Both reference arguments belong to the loop and carry over between
// rounds: last_state picks the next interval, checking_start dates the current stay in Checking.
rt::Task<void> AgentInternal::contact(ConnectionState& last_state, rt::Instant& checking_start) {
    auto self = shared_from_this();
    const ConnectionState s = connection_state;
    // Failed is final for this loop: it keeps ticking, but no checks are sent.
    if (s == ConnectionState::Failed) {
        last_state = s;
        co_return;
    }
    if (s == ConnectionState::Checking) {
        // Restarts the clock on entering Checking. The loop begins with Unspecified, so its first
        // round in Checking also lands here.
        if (last_state != s) checking_start = rt.now();
        const rt::Instant now = rt.now();
        const rt::Duration in_checking = now > checking_start ? now - checking_start : rt::Duration::zero();
        if (in_checking > disconnected_timeout + failed_timeout) {
            co_await update_connection_state(ConnectionState::Failed);
            last_state = connection_state;
            co_return;
        }
    }
    if (is_controlling)
        co_await controlling_contact_candidates();
    else
        co_await controlled_contact_candidates();
    // Read again after the wait, because the round itself may have changed the state.
    last_state = connection_state;
}

namespace agent_internal {

// Runs a round on every tick or forced request until done fires. The timeouts are copied once and
// shape only the tick length; contact and validation read the agent's own fields.
rt::Task<void> connectivity_check_loop(std::shared_ptr<AgentInternal> agent, rt::SignalReceiver done,
                                       rt::Receiver<bool> force_contact, rt::Instant checking_start) {
    rt::Runtime& rt = agent->rt;
    const rt::Duration check_interval = agent->check_interval;
    const rt::Duration keepalive_interval = agent->keepalive_interval;
    const rt::Duration disconnected_timeout = agent->disconnected_timeout;
    const rt::Duration failed_timeout = agent->failed_timeout;
    ConnectionState last_state = ConnectionState::Unspecified;
    for (;;) {
        // 200 ms is the ceiling, and each nonzero duration below can only shorten it. In Checking
        // with a 50 ms check_interval the tick is 50 ms; in Connected with a 2 s keepalive it
        // stays 200 ms, so silence is still noticed promptly.
        rt::Duration interval = std::chrono::milliseconds(200);
        std::optional<rt::Duration> by_state;
        if (last_state == ConnectionState::New || last_state == ConnectionState::Checking) by_state = check_interval;
        if (last_state == ConnectionState::Connected || last_state == ConnectionState::Disconnected)
            by_state = keepalive_interval;
        for (const auto& d : {by_state.value_or(rt::Duration::zero()), disconnected_timeout, failed_timeout})
            if (d != rt::Duration::zero() && d < interval) interval = d;

        rt::Sleep tick(rt, rt.now() + interval);
        const std::size_t which = co_await rt::select(rt, tick, force_contact.source(), done.source());
        if (which == 2) co_return;
        // Takes the request out of the channel, otherwise the next select would be ready at once
        // and the loop would spin.
        if (which == 1) (void)force_contact.try_recv();
        co_await agent->contact(last_state, checking_start);
    }
}

}  // namespace agent_internal

}  // namespace quoralin::ice::agent

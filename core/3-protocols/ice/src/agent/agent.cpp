// The Agent: construction from the configuration, the handler setters, the start of the checks,
// restart, close and the credential operations.
#include "agent/agent_internal.hpp"

#include <quoralin/ice/log.hpp>
#include <quoralin/ice/mdns/mdns.hpp>
#include <quoralin/ice/rand.hpp>

namespace quoralin::ice::agent {

using log::Level;

namespace mdns_setup {

// Success may hold a null pointer: that is the result for Disabled, so callers must test the
// pointer as well as the Result. The name is registered as a local one only under QueryAndGather;
// in any other enabled mode local_names stays empty.
Result<std::shared_ptr<mdns::Conn>> create_multicast_dns(rt::Runtime& rt, MulticastDnsMode mode, const std::string& name,
                                                         const std::string& dest_addr) {
    if (mode == MulticastDnsMode::Disabled) return std::shared_ptr<mdns::Conn>();
    std::vector<std::string> local_names;
    if (mode == MulticastDnsMode::QueryAndGather) local_names.push_back(name);
    const std::string text = dest_addr.empty() ? "0.0.0.0:5353" : dest_addr;
    auto addr = net::SocketAddr::parse(text);
    if (!addr) return fail(Error::parse_ip("invalid socket address syntax"));
    log::line(Level::Info, "mDNS is using ", addr->to_string(), " as dest_addr");
    // The group must be of the same family as the bind address, so it follows the parsed text.
    // Dereferencing the IPv6 parse relies on the literal being a valid address.
    const net::IpAddr group = addr->ip.is_v4() ? mdns::kGroupV4 : *net::IpAddr::parse("ff02::fb");
    auto socket = net::open_multicast_udp(rt, *addr, group);
    if (!socket) return fail(Error::mdns(socket.error().text, socket.error().name_form()));
    mdns::Config config;
    config.local_names = std::move(local_names);
    config.destination = net::SocketAddr(group, addr->port == 0 ? mdns::kPort : addr->port);
    return mdns::Conn::start(rt, std::move(*socket), std::move(config));
}

}  // namespace mdns_setup

// Accepts null and only logs a failed close, so callers can use it unconditionally in their
// cleanup. Taking the pointer by value keeps the connection alive across the wait.
rt::Task<void> close_mdns_conn(std::shared_ptr<mdns::Conn> conn) {
    if (!conn) co_return;
    if (auto r = co_await conn->close(); !r) log::line(Level::Warn, "failed to close mDNS Conn: ", r.error().text);
}

namespace {
// A construction refused after the mDNS connection was opened closes it first.
rt::Task<Result<std::shared_ptr<Agent>>> refuse(std::shared_ptr<mdns::Conn> conn, Error e) {
    co_await close_mdns_conn(std::move(conn));
    co_return fail(std::move(e));
}
}  // namespace

// Opens mDNS first, then checks the rest of the configuration, so refusals after that point must
// go through refuse or close the connection themselves. Once the agent is assembled, restart does
// the first setup of credentials and selector.
rt::Task<Result<std::shared_ptr<Agent>>> Agent::create(rt::Runtime& rt, AgentConfig config) {
    std::string mdns_name = config.multicast_dns_host_name.empty() ? format_mdns_name() : config.multicast_dns_host_name;
    // The name is checked even when mDNS is disabled. Nothing has been opened yet, so a plain
    // failure is enough here.
    if (!valid_mdns_name(mdns_name)) co_return fail(ErrorKind::ErrInvalidMulticastDnshostName);

    std::shared_ptr<mdns::Conn> mdns_conn;
    // A failed mDNS setup does not stop construction: mdns_conn stays null and the agent is built
    // without it.
    if (auto m = mdns_setup::create_multicast_dns(rt, config.multicast_dns_mode, mdns_name, config.multicast_dns_dest_addr))
        mdns_conn = *m;
    else
        log::line(Level::Warn, "Failed to initialize mDNS ", mdns_name, ": ", m.error().text());

    auto [internal, receivers] = AgentInternal::create(rt, config);
    // With value_or, only an absent setting takes the default and an explicit zero is kept. The
    // check interval below is not optional, so there zero itself stands for the 200 ms default.
    internal->max_binding_requests = config.max_binding_requests.value_or(7);
    internal->host_acceptance_wait = config.host_acceptance_wait.value_or(rt::Duration::zero());
    internal->srflx_acceptance_wait = config.srflx_acceptance_wait.value_or(std::chrono::milliseconds(500));
    internal->prflx_acceptance_wait = config.prflx_acceptance_wait.value_or(std::chrono::milliseconds(1000));
    internal->relay_acceptance_wait = config.relay_acceptance_wait.value_or(std::chrono::milliseconds(2000));
    internal->disconnected_timeout = config.disconnected_timeout.value_or(std::chrono::seconds(5));
    internal->failed_timeout = config.failed_timeout.value_or(std::chrono::seconds(25));
    internal->keepalive_interval = config.keepalive_interval.value_or(std::chrono::seconds(2));
    internal->check_interval =
        config.check_interval == rt::Duration::zero() ? std::chrono::milliseconds(200) : config.check_interval;

    // Defaults are filled in before the checks below, so a lite agent with an empty list is judged
    // by the default types.
    std::vector<CandidateType> candidate_types =
        config.candidate_types.empty() ? default_candidate_types() : config.candidate_types;

    // Lite needs exactly one entry, Host; a list of {Host, Host} has size 2 and is refused too.
    if (config.lite && (candidate_types.size() != 1 || candidate_types[0] != CandidateType::Host))
        co_return co_await refuse(mdns_conn, ErrorKind::ErrLiteUsingNonHostCandidates);
    // Server URLs serve only server reflexive and relay candidates, so one of those types must be
    // present; {Host} with a URL is refused.
    if (!config.urls.empty()) {
        bool useful = false;
        for (auto t : candidate_types)
            if (t == CandidateType::ServerReflexive || t == CandidateType::Relay) useful = true;
        if (!useful) co_return co_await refuse(mdns_conn, ErrorKind::ErrUselessUrlsProvided);
    }
    auto mapper = init_ext_ip_mapping(config, config.multicast_dns_mode, candidate_types);
    if (!mapper) co_return co_await refuse(mdns_conn, mapper.error());

    std::shared_ptr<net::Net> network = config.net;
    if (network) {
        if (network->is_simulated()) {
            log::line(Level::Warn, "simulated network is enabled");
            if (config.multicast_dns_mode != MulticastDnsMode::Disabled)
                log::line(Level::Warn, "simulated network does not support mDNS yet");
        }
    } else {
        network = net::make_os_net(rt);
    }

    auto agent = std::make_shared<Agent>();
    agent->internal_ = internal;
    agent->mdns_mode_ = config.multicast_dns_mode;
    agent->mdns_name_ = std::move(mdns_name);
    // Copied rather than moved, because the failure path after restart still needs the local
    // pointer.
    agent->mdns_conn_ = mdns_conn;
    agent->net_ = std::move(network);
    agent->ext_ip_mapper_ = std::make_shared<std::optional<ExternalIpMapper>>(std::move(*mapper));
    agent->candidate_types_ = std::move(candidate_types);
    agent->urls_ = config.urls;
    agent->network_types_ = config.network_types;
    agent->interface_filter_ = config.interface_filter;
    agent->ip_filter_ = config.ip_filter;
    agent->udp_network_ = config.udp_network;
    agent->include_loopback_ = config.include_loopback;

    AgentInternal::start_on_connection_state_change_routine(internal, std::move(receivers));

    // Empty configured values make restart generate credentials, while short ones make it fail. On
    // failure the caller gets the error of restart; one from the cleanup is only logged.
    auto restarted = co_await agent->restart(config.local_ufrag, config.local_pwd);
    if (!restarted) {
        co_await close_mdns_conn(mdns_conn);
        if (auto closed = co_await agent->close(); !closed)
            log::line(Level::Warn, "closing the agent after its failed start: ", closed.error().text());
        co_return fail(restarted.error());
    }
    co_return agent;
}

// ---- handlers ----

void Agent::on_connection_state_change(OnConnectionStateChangeHandler h) {
    // Each setter installs a new cell instead of changing the old one, so code that already holds
    // the old cell keeps using the old handler.
    internal_->on_connection_state_change_handler = std::make_shared<HandlerCell<OnConnectionStateChangeHandler>>(std::move(h));
}

void Agent::on_selected_candidate_pair_change(OnSelectedCandidatePairChangeHandler h) {
    internal_->on_selected_candidate_pair_change_handler =
        std::make_shared<HandlerCell<OnSelectedCandidatePairChangeHandler>>(std::move(h));
}

void Agent::on_candidate(OnCandidateHandler h) {
    internal_->on_candidate_handler = std::make_shared<HandlerCell<OnCandidateHandler>>(std::move(h));
}

// ---- gathering ----

Result<void> Agent::gather_candidates() {
    // Gathering can start only from New; restart puts the state back to New and so permits another
    // round.
    if (*gathering_state_ != GatheringState::New) return fail(ErrorKind::ErrMultipleGatherAttempted);
    auto cell = internal_->on_candidate_handler;
    // A non-empty handler must be set with on_candidate before this call.
    if (!cell || !cell->handler) return fail(ErrorKind::ErrNoOnCandidateHandler);
    GatheringParams params;
    params.candidate_types = candidate_types_;
    params.urls = urls_;
    params.network_types = network_types_;
    params.mdns_name = mdns_name_;
    params.net = net_;
    params.interface_filter = interface_filter_;
    params.ip_filter = ip_filter_;
    params.ext_ip_mapper = ext_ip_mapper_;
    params.agent = internal_;
    // The task gets the same state cell, not a copy of the value, so restart can see when
    // gathering is under way.
    params.gathering_state = gathering_state_;
    params.candidate_tx = internal_->candidate_tx;
    params.udp_network = udp_network_;
    params.include_loopback = include_loopback_;
    params.mdns_mode = mdns_mode_;
    // The work runs as a separate task, so success here means only that gathering was launched,
    // not that a candidate was found.
    internal_->rt.spawn(gather_candidates_internal(std::move(params)));
    return {};
}

// ---- the start of the checks ----

rt::Task<Result<std::shared_ptr<AgentConn>>> Agent::start(bool controlling, std::optional<rt::SignalReceiver> cancel,
                                                          std::string remote_ufrag, std::string remote_pwd) {
    // The local copy keeps the internals alive while this coroutine is suspended, even if the
    // Agent is released meanwhile.
    auto internal = internal_;
    auto started = co_await internal->start_connectivity_checks(controlling, std::move(remote_ufrag), std::move(remote_pwd));
    if (!started) co_return fail(started.error());
    std::optional<rt::SignalReceiver> connected = std::move(internal->connected_rx);
    // Moving out of an optional leaves it engaged, so it is reset explicitly; otherwise a later
    // start would take a moved-from receiver. Without a receiver the wait below is skipped and the
    // connection is returned at once.
    internal->connected_rx.reset();
    auto conn = internal->agent_conn;
    if (connected && internal->done_tx) {
        // The agent's close also ends the wait: no pair can be selected after it.
        rt::SignalReceiver closed = internal->done_tx->subscribe();
        // Stands in for a missing cancel signal so that select has the same three sources in
        // either case. It must outlive the select, since dropping a sender wakes its receivers, as
        // close does with done_tx.
        rt::SignalSender never;
        rt::SignalReceiver cancelled = cancel ? *cancel : never.subscribe();
        const std::size_t which = co_await rt::select(internal->rt, connected->source(), cancelled.source(), closed.source());
        // The index follows the argument order: 0 connected, 1 cancelled, 2 closed. If close woke
        // the wait but the connected signal has fired too, the connection is still returned.
        if (which == 1) co_return fail(ErrorKind::ErrCanceledByCaller);
        if (which == 2 && !connected->fired()) co_return fail(ErrorKind::ErrClosed);
    }
    co_return conn;
}

// Starts the checks in the controlling role; accept differs only in passing false for the
// controlled role.
rt::Task<Result<std::shared_ptr<AgentConn>>> Agent::dial(std::optional<rt::SignalReceiver> cancel, std::string remote_ufrag,
                                                         std::string remote_pwd) {
    return start(true, std::move(cancel), std::move(remote_ufrag), std::move(remote_pwd));
}

rt::Task<Result<std::shared_ptr<AgentConn>>> Agent::accept(std::optional<rt::SignalReceiver> cancel,
                                                           std::string remote_ufrag, std::string remote_pwd) {
    return start(false, std::move(cancel), std::move(remote_ufrag), std::move(remote_pwd));
}

// ---- restart and close ----

rt::Task<Result<void>> Agent::restart(std::string ufrag, std::string pwd) {
    auto internal = internal_;
    auto gathering = gathering_state_;
    if (ufrag.empty()) ufrag = rand::generate_ufrag();
    if (pwd.empty()) pwd = rand::generate_pwd();
    // Generated values pass through the same limits as supplied ones. A fragment of 2 bytes is
    // refused and 3 accepted; a password of 15 bytes is refused and 16 accepted.
    if (ufrag.size() < 3) co_return fail(ErrorKind::ErrLocalUfragInsufficientBits);
    if (pwd.size() < 16) co_return fail(ErrorKind::ErrLocalPwdInsufficientBits);
    // A running gathering task works on the same AgentInternal, whose candidates are deleted
    // below, so the two must not overlap.
    if (*gathering == GatheringState::Gathering) co_return fail(ErrorKind::ErrRestartWhenGathering);
    *gathering = GatheringState::New;
    if (!internal->done_tx) co_return fail(ErrorKind::ErrClosed);

    internal->creds.local_ufrag = std::move(ufrag);
    internal->creds.local_pwd = std::move(pwd);
    // The old remote credentials do not carry over; the peer's new ones must be supplied again,
    // through start or set_remote_credentials.
    internal->creds.remote_ufrag.clear();
    internal->creds.remote_pwd.clear();
    internal->pending_binding_requests.clear();
    internal->agent_conn->checklist.clear();
    // The selection is cleared before the candidates go, so no selected pair is left referring to
    // deleted ones.
    co_await internal->set_selected_pair(nullptr);
    co_await internal->delete_all_candidates();
    internal->start_selector();
    // An agent still in New has not begun its checks and keeps that state; any other state goes
    // back to Checking.
    if (internal->connection_state != ConnectionState::New)
        co_await internal->update_connection_state(ConnectionState::Checking);
    co_return Result<void>{};
}

// Shuts down in a fixed order: mux entry and mDNS, the done signal, candidates, the Closed state,
// then the event senders. The first two steps precede the closed test, so they also run on a
// repeated call, which then returns ErrClosed.
rt::Task<Result<void>> Agent::close() {
    auto internal = internal_;
    if (udp_network_.kind == UdpNetwork::Kind::Muxed && udp_network_.mux) {
        // The mux finds this agent's connection by its local ufrag, so the current one is read
        // here; the password is not needed.
        auto [ufrag, pwd] = get_local_user_credentials();
        auto mux = udp_network_.mux;
        co_await mux->remove_conn_by_ufrag(std::move(ufrag));
    }
    co_await close_mdns_conn(mdns_conn_);
    // done_tx doubles as the open flag, which restart and start test as well. No suspension lies
    // between this test and the reset, so a second close that runs while this one waits gets
    // ErrClosed. The reset also wakes a pending start.
    if (!internal->done_tx) co_return fail(ErrorKind::ErrClosed);
    internal->done_tx.reset();  // ends the check loop
    co_await internal->delete_all_candidates();
    internal->start_signal_tx.reset();
    internal->agent_conn->buffer.close();
    // Closed is set while state_tx still exists; the senders are dropped only afterwards, so the
    // last change can still go out.
    co_await internal->update_connection_state(ConnectionState::Closed);
    {
        auto cell = internal->candidate_tx;
        auto guard = co_await cell->lock.lock();
        cell->tx.reset();
    }
    {
        // Each sender is reset under its own lock, and the block ends before the next lock is
        // taken, so close never holds two of these locks at once.
        auto guard = co_await internal->pair_change_lock.lock();
        internal->pair_change_tx.reset();
    }
    {
        auto guard = co_await internal->state_lock.lock();
        internal->state_tx.reset();
    }
    internal->agent_conn->done = true;
    co_return Result<void>{};
}

// ---- credentials ----

std::pair<std::string, std::string> Agent::get_local_user_credentials() const {
    return {internal_->creds.local_ufrag, internal_->creds.local_pwd};
}

// Both strings are empty after a restart until new remote credentials are supplied.
std::pair<std::string, std::string> Agent::get_remote_user_credentials() const {
    return {internal_->creds.remote_ufrag, internal_->creds.remote_pwd};
}

// Both values are tested before either is stored, so a refused call leaves the previous pair
// intact. Only emptiness is checked here; the length limits in restart apply to local credentials.
Result<void> Agent::set_remote_credentials(std::string remote_ufrag, std::string remote_pwd) {
    if (remote_ufrag.empty()) return fail(ErrorKind::ErrRemoteUfragEmpty);
    if (remote_pwd.empty()) return fail(ErrorKind::ErrRemotePwdEmpty);
    internal_->creds.remote_ufrag = std::move(remote_ufrag);
    internal_->creds.remote_pwd = std::move(remote_pwd);
    return {};
}

ConnectionState Agent::connection_state() const { return internal_->connection_state; }

}  // namespace quoralin::ice::agent

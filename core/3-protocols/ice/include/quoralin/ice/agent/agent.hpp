#pragma once
// The ICE agent (RFC 8445) that one call drives: gathering, remote candidates, connectivity
// checks in either role, the selected pair and its packet connection, restart and close.
//
// Every call, handler and task of an agent runs on the runtime it was created on, from that
// runtime's thread. Events leave the agent only through the three handlers, each called in order
// and never overlapping itself; a handler returns a task the agent waits for before it delivers
// the next event of its kind.
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include <quoralin/ice/agent/config.hpp>
#include <quoralin/ice/agent/error.hpp>
#include <quoralin/ice/agent/state.hpp>
#include <quoralin/ice/candidate/candidate.hpp>
#include <quoralin/ice/rt/sync.hpp>

namespace quoralin::ice::mdns {
class Conn;
}

namespace quoralin::ice::agent {

class AgentInternal;
class AgentConn;

using OnConnectionStateChangeHandler = std::function<rt::Task<void>(ConnectionState)>;
using OnSelectedCandidatePairChangeHandler =
    std::function<rt::Task<void>(std::shared_ptr<Candidate> local, std::shared_ptr<Candidate> remote)>;
// An empty candidate marks the end of gathering.
using OnCandidateHandler = std::function<rt::Task<void>(std::shared_ptr<Candidate>)>;

class Agent {
public:
    // Resolves the configuration's defaults, refuses inconsistent ones, opens the mDNS
    // connection (a failure there only leaves the agent without mDNS), starts the notifiers and
    // installs the local credentials.
    static rt::Task<Result<std::shared_ptr<Agent>>> create(rt::Runtime& rt, AgentConfig config);

    // Installing replaces the previous handler; a call already running finishes with it.
    void on_connection_state_change(OnConnectionStateChangeHandler h);
    void on_selected_candidate_pair_change(OnSelectedCandidatePairChangeHandler h);
    void on_candidate(OnCandidateHandler h);
    // The same for handlers with nothing to wait for.
    template <typename F>
        requires std::is_void_v<std::invoke_result_t<F&, ConnectionState>>
    void on_connection_state_change(F f) {
        on_connection_state_change(OnConnectionStateChangeHandler([f = std::move(f)](ConnectionState s) mutable {
            f(s);
            return rt::done_task();
        }));
    }
    template <typename F>
        requires std::is_void_v<std::invoke_result_t<F&, std::shared_ptr<Candidate>, std::shared_ptr<Candidate>>>
    void on_selected_candidate_pair_change(F f) {
        on_selected_candidate_pair_change(OnSelectedCandidatePairChangeHandler(
            [f = std::move(f)](std::shared_ptr<Candidate> l, std::shared_ptr<Candidate> r) mutable {
                f(std::move(l), std::move(r));
                return rt::done_task();
            }));
    }
    template <typename F>
        requires std::is_void_v<std::invoke_result_t<F&, std::shared_ptr<Candidate>>>
    void on_candidate(F f) {
        on_candidate(OnCandidateHandler([f = std::move(f)](std::shared_ptr<Candidate> c) mutable {
            f(std::move(c));
            return rt::done_task();
        }));
    }

    // Starts gathering in the background; candidates reach the candidate handler one by one,
    // then the end marker. ErrMultipleGatherAttempted unless the gathering state is New,
    // ErrNoOnCandidateHandler without a candidate handler.
    Result<void> gather_candidates();
    // Never waits and never fails: the candidate is filtered and added in the background.
    Result<void> add_remote_candidate(std::shared_ptr<Candidate> c);

    // Start the checks as the controlling (dial) or controlled (accept) agent with the peer's
    // credentials; the connection is returned once a pair is selected, or the cancel signal
    // fires (ErrCanceledByCaller). A second start, or one after close, is ErrMultipleStart.
    rt::Task<Result<std::shared_ptr<AgentConn>>> dial(std::optional<rt::SignalReceiver> cancel, std::string remote_ufrag,
                                                      std::string remote_pwd);
    rt::Task<Result<std::shared_ptr<AgentConn>>> accept(std::optional<rt::SignalReceiver> cancel,
                                                        std::string remote_ufrag, std::string remote_pwd);

    // New local credentials (generated when empty) and a fresh state: no candidates, pairs,
    // pending checks or selected pair; gathering may start again.
    rt::Task<Result<void>> restart(std::string ufrag, std::string pwd);
    // Final: closes the mDNS connection and every candidate, delivers Closed as the last state.
    rt::Task<Result<void>> close();

    std::pair<std::string, std::string> get_local_user_credentials() const;
    std::pair<std::string, std::string> get_remote_user_credentials() const;
    Result<void> set_remote_credentials(std::string remote_ufrag, std::string remote_pwd);

    GatheringState gathering_state() const { return *gathering_state_; }
    ConnectionState connection_state() const;
    MulticastDnsMode mdns_mode() const { return mdns_mode_; }
    const std::string& mdns_name() const { return mdns_name_; }
    bool has_mdns_conn() const { return mdns_conn_ != nullptr; }
    const std::vector<CandidateType>& candidate_types() const { return candidate_types_; }

    AgentInternal& internal() const { return *internal_; }
    const std::shared_ptr<AgentInternal>& internal_ptr() const { return internal_; }

    Agent() = default;

private:
    rt::Task<Result<std::shared_ptr<AgentConn>>> start(bool controlling, std::optional<rt::SignalReceiver> cancel,
                                                       std::string remote_ufrag, std::string remote_pwd);

    std::shared_ptr<AgentInternal> internal_;
    MulticastDnsMode mdns_mode_ = MulticastDnsMode::QueryOnly;
    std::string mdns_name_;
    std::shared_ptr<mdns::Conn> mdns_conn_;
    std::shared_ptr<net::Net> net_;
    std::shared_ptr<std::optional<ExternalIpMapper>> ext_ip_mapper_;
    std::shared_ptr<GatheringState> gathering_state_ = std::make_shared<GatheringState>(GatheringState::Unspecified);
    std::vector<CandidateType> candidate_types_;
    std::vector<url::Url> urls_;
    std::vector<NetworkType> network_types_;
    std::shared_ptr<InterfaceFilter> interface_filter_;
    std::shared_ptr<IpFilter> ip_filter_;
    UdpNetwork udp_network_;
    bool include_loopback_ = false;
};

// Closes the mDNS connection; a failure is only a diagnostic.
rt::Task<void> close_mdns_conn(std::shared_ptr<mdns::Conn> conn);

namespace mdns_setup {
// Opens the agent's mDNS connection: none when disabled; ParseIp for a destination that is not
// a socket address; Mdns when the socket cannot be opened.
Result<std::shared_ptr<mdns::Conn>> create_multicast_dns(rt::Runtime& rt, MulticastDnsMode mode, const std::string& name,
                                                         const std::string& dest_addr);
}  // namespace mdns_setup

}  // namespace quoralin::ice::agent

#pragma once
// The one shared state record of an agent and the operations on it. The Agent holds it, and so
// does every task the agent starts; it lives until the last of them lets go. Everything runs on
// the agent's runtime thread: the asynchronous mutexes guard only what stays locked across a wait
// (a send into a full channel, a candidate's close); the rest is read and written in place.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <quoralin/ice/agent/agent.hpp>
#include <quoralin/ice/agent/agent_conn.hpp>
#include <quoralin/ice/candidate/candidate_pair.hpp>
#include <quoralin/ice/stun/message.hpp>

namespace quoralin::ice::mdns {
class Conn;
}

namespace quoralin::ice::agent {

struct BindingRequest {
    rt::Instant timestamp{};
    stun::TransactionId transaction_id{};
    net::SocketAddr destination;
    bool is_use_candidate = false;
};

struct UfragPwd {
    std::string local_ufrag;
    std::string local_pwd;
    std::string remote_ufrag;
    std::string remote_pwd;
};

struct Unit {};

// The candidate channel's sender behind its own lock, shared with the gathering tasks.
struct CandidateTxCell {
    explicit CandidateTxCell(rt::Runtime& rt) : lock(rt) {}
    rt::AsyncMutex lock;
    std::optional<rt::Sender<std::shared_ptr<Candidate>>> tx;
};

template <typename H>
struct HandlerCell {
    explicit HandlerCell(H h) : handler(std::move(h)) {}
    H handler;
};

using CandidateMap = std::map<NetworkType, std::vector<std::shared_ptr<Candidate>>>;

// What gathering copies from the Agent when it starts.
struct GatheringParams {
    std::vector<CandidateType> candidate_types;
    std::vector<url::Url> urls;
    std::vector<NetworkType> network_types;
    std::string mdns_name;
    std::shared_ptr<net::Net> net;
    std::shared_ptr<InterfaceFilter> interface_filter;
    std::shared_ptr<IpFilter> ip_filter;
    std::shared_ptr<std::optional<ExternalIpMapper>> ext_ip_mapper;
    std::shared_ptr<AgentInternal> agent;
    std::shared_ptr<GatheringState> gathering_state;
    std::shared_ptr<CandidateTxCell> candidate_tx;
    UdpNetwork udp_network;
    bool include_loopback = false;
    MulticastDnsMode mdns_mode = MulticastDnsMode::Disabled;
};

class AgentInternal : public std::enable_shared_from_this<AgentInternal> {
public:
    // Limits on what a peer can make the agent store and query.
    static constexpr std::size_t kMaxRemoteCandidates = 64;
    static constexpr std::size_t kMaxMdnsResolutions = 8;
    static constexpr rt::Duration kBindingRequestTimeout = std::chrono::milliseconds(4000);

    struct Receivers {
        rt::Receiver<ConnectionState> state_rx;
        rt::Receiver<std::shared_ptr<Candidate>> candidate_rx;
        rt::Receiver<Unit> pair_change_rx;
    };

    static std::pair<std::shared_ptr<AgentInternal>, Receivers> create(rt::Runtime& rt, const AgentConfig& config);
    explicit AgentInternal(rt::Runtime& rt);

    // ---- naming and event delivery ----
    const char* get_name() const { return is_controlling ? "controlling" : "controlled"; }
    static void start_on_connection_state_change_routine(std::shared_ptr<AgentInternal> self, Receivers rx);

    // ---- connection states and the check loop ----
    rt::Task<void> update_connection_state(ConnectionState s);
    rt::Task<void> set_selected_pair(std::shared_ptr<CandidatePair> p);
    rt::Task<bool> validate_selected_pair();
    rt::Task<void> check_keepalive();
    void request_connectivity_check();
    rt::Task<Result<void>> start_connectivity_checks(bool controlling, std::string remote_ufrag, std::string remote_pwd);
    void start_selector();
    rt::Task<void> contact(ConnectionState& last_state, rt::Instant& checking_start);

    // ---- pairs and checks ----
    void add_pair(std::shared_ptr<Candidate> local, std::shared_ptr<Candidate> remote);
    std::shared_ptr<CandidatePair> find_pair(const std::shared_ptr<Candidate>& local,
                                             const std::shared_ptr<Candidate>& remote) const;
    rt::Task<void> ping_all_candidates();
    rt::Task<void> ping_candidate(std::shared_ptr<Candidate> local, std::shared_ptr<Candidate> remote);
    rt::Task<void> send_binding_request(stun::Message m, std::shared_ptr<Candidate> local, std::shared_ptr<Candidate> remote);
    void invalidate_pending_binding_requests(rt::Instant filter_time);
    std::optional<BindingRequest> handle_inbound_binding_success(const stun::TransactionId& id);
    rt::Task<void> send_binding_success(const stun::Message& request, std::shared_ptr<Candidate> local,
                                        std::shared_ptr<Candidate> remote);
    rt::Task<void> send_stun(const stun::Message& m, std::shared_ptr<Candidate> local, std::shared_ptr<Candidate> remote);
    // The check message of this agent's role (USE-CANDIDATE only for a nomination).
    Result<stun::Message> build_check(const Candidate& local, bool use_candidate) const;

    // ---- inbound ----
    rt::Task<void> handle_inbound_datagram(std::shared_ptr<Candidate> local, std::vector<std::uint8_t> bytes,
                                           net::SocketAddr source);
    rt::Task<void> handle_inbound_stun(stun::Message m, std::shared_ptr<Candidate> local, net::SocketAddr source);
    std::shared_ptr<Candidate> find_remote_candidate(NetworkType t, const net::SocketAddr& addr) const;
    rt::Task<void> handle_success_response(stun::Message m, std::shared_ptr<Candidate> local,
                                           std::shared_ptr<Candidate> remote, net::SocketAddr source);
    rt::Task<void> handle_binding_request(stun::Message m, std::shared_ptr<Candidate> local,
                                          std::shared_ptr<Candidate> remote);

    // ---- selectors ----
    void controlling_start();
    // With a pair selected: checks that it still answers and keeps it alive, and says true.
    rt::Task<bool> keep_selected_pair();
    rt::Task<void> controlling_contact_candidates();
    rt::Task<void> controlling_handle_binding_request(stun::Message m, std::shared_ptr<Candidate> local,
                                                      std::shared_ptr<Candidate> remote);
    rt::Task<void> controlling_handle_success_response(stun::Message m, std::shared_ptr<Candidate> local,
                                                       std::shared_ptr<Candidate> remote, net::SocketAddr source);
    // The pair a binding success answers, marked succeeded, and the check it answers; none (and
    // logged) when the answer is not to a check of ours from where it went, or its pair is gone.
    std::optional<std::pair<std::shared_ptr<CandidatePair>, BindingRequest>> accept_success_response(
        const stun::Message& m, const std::shared_ptr<Candidate>& local, const std::shared_ptr<Candidate>& remote,
        const net::SocketAddr& source);
    rt::Task<void> nominate_pair();
    bool is_nominatable(const Candidate& c) const;
    rt::Task<void> controlled_contact_candidates();
    rt::Task<void> controlled_handle_binding_request(stun::Message m, std::shared_ptr<Candidate> local,
                                                     std::shared_ptr<Candidate> remote);
    rt::Task<void> controlled_handle_success_response(stun::Message m, std::shared_ptr<Candidate> local,
                                                      std::shared_ptr<Candidate> remote, net::SocketAddr source);

    // ---- candidate sets ----
    rt::Task<void> add_candidate(std::shared_ptr<Candidate> c);
    rt::Task<void> add_remote_candidate(std::shared_ptr<Candidate> c);
    rt::Task<void> delete_all_candidates();
    std::size_t remote_candidate_count() const;

    // ---- state ----
    rt::Runtime& rt;

    rt::Duration host_acceptance_wait{};
    rt::Duration srflx_acceptance_wait{};
    rt::Duration prflx_acceptance_wait{};
    rt::Duration relay_acceptance_wait{};
    rt::Duration disconnected_timeout{};
    rt::Duration failed_timeout{};
    rt::Duration keepalive_interval{};
    rt::Duration check_interval{};
    std::uint16_t max_binding_requests = 0;

    bool is_controlling = false;
    bool lite = false;
    std::uint64_t tie_breaker = 0;
    ConnectionState connection_state = ConnectionState::New;
    rt::Instant start_time{};
    std::shared_ptr<CandidatePair> nominated_pair;
    std::uint64_t last_keepalive = 0;
    UfragPwd creds;

    rt::AsyncMutex local_lock;
    CandidateMap local_candidates;
    rt::AsyncMutex remote_lock;
    CandidateMap remote_candidates;
    std::vector<BindingRequest> pending_binding_requests;
    std::shared_ptr<AgentConn> agent_conn;

    std::optional<rt::Sender<bool>> force_contact_tx;
    std::optional<rt::SignalSender> done_tx;
    std::optional<std::pair<rt::SignalReceiver, rt::Receiver<bool>>> check_loop_rx;
    std::shared_ptr<CandidateTxCell> candidate_tx;
    rt::AsyncMutex pair_change_lock;
    std::optional<rt::Sender<Unit>> pair_change_tx;
    rt::AsyncMutex state_lock;
    std::optional<rt::Sender<ConnectionState>> state_tx;
    std::optional<rt::SignalSender> connected_tx;
    std::optional<rt::SignalReceiver> connected_rx;
    std::optional<rt::SignalSender> start_signal_tx;

    std::shared_ptr<HandlerCell<OnConnectionStateChangeHandler>> on_connection_state_change_handler;
    std::shared_ptr<HandlerCell<OnSelectedCandidatePairChangeHandler>> on_selected_candidate_pair_change_handler;
    std::shared_ptr<HandlerCell<OnCandidateHandler>> on_candidate_handler;

    // Remote ".local" names being resolved now.
    std::size_t mdns_resolutions = 0;
};

// Task bodies.
namespace agent_internal {
rt::Task<void> pair_change_notifier_task(rt::Receiver<Unit> rx, std::shared_ptr<AgentInternal> agent);
rt::Task<void> state_and_candidate_notifier_task(rt::Receiver<ConnectionState> state_rx,
                                                 rt::Receiver<std::shared_ptr<Candidate>> candidate_rx,
                                                 std::shared_ptr<AgentInternal> agent);
rt::Task<void> connectivity_check_loop(std::shared_ptr<AgentInternal> agent, rt::SignalReceiver done,
                                       rt::Receiver<bool> force_contact, rt::Instant checking_start);
// One read into a buffer that lives, like the socket, as long as the read.
rt::Task<net::Result<net::RecvFrom>> read_into(std::shared_ptr<net::PacketConn> conn,
                                               std::shared_ptr<std::vector<std::uint8_t>> buf);
rt::Task<void> candidate_recv_loop(std::shared_ptr<AgentInternal> agent, std::shared_ptr<Candidate> local,
                                   rt::SignalReceiver close_rx, std::optional<rt::SignalReceiver> start_rx,
                                   std::shared_ptr<net::PacketConn> conn);
}  // namespace agent_internal

rt::Task<void> add_remote_candidate_task(std::shared_ptr<AgentInternal> internal, std::shared_ptr<Candidate> c);
rt::Task<void> resolve_and_add_mdns_candidate(std::shared_ptr<AgentInternal> internal, std::shared_ptr<Candidate> c,
                                              std::shared_ptr<mdns::Conn> mdns_conn);
rt::Task<void> set_gathering_state(std::shared_ptr<CandidateTxCell> candidate_tx,
                                   std::shared_ptr<GatheringState> gathering_state, GatheringState s);
rt::Task<void> gather_candidates_internal(GatheringParams params);

}  // namespace quoralin::ice::agent

#pragma once
// The state one TURN client shares with its relayed connection, and the operations both use:
// transactions with their retransmissions, authenticated requests, the allocation's refreshes,
// permissions and channel bindings, and the inbound queue of relayed datagrams.
//
// Ownership: the TurnClient and the RelayConn hold the state; its background tasks (the read
// loop, the refresh loop, channel bindings) hold it only weakly, so dropping both facades without
// a close still ends them.
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <quoralin/ice/rt/sync.hpp>
#include <quoralin/ice/stun/message.hpp>
#include <quoralin/ice/turn/client.hpp>

namespace quoralin::ice::turn {

// One request waiting for its answer.
struct Transaction final : rt::Source {
    bool ready() const override { return response.has_value(); }
    rt::WaitList& wait_list() override { return list; }
    std::optional<stun::Message> response;
    rt::WaitList list;
};

struct Permission final : rt::Source {
    enum class Phase : std::uint8_t { Creating, Installed, Failed };
    bool ready() const override { return phase != Phase::Creating; }
    rt::WaitList& wait_list() override { return list; }
    Phase phase = Phase::Creating;
    rt::Instant refresh_at{};
    Error error;  // why creating it failed
    rt::WaitList list;
};

struct Channel {
    enum class Phase : std::uint8_t { Binding, Bound, Failed };
    std::uint16_t number = 0;
    Phase phase = Phase::Binding;
    rt::Instant due{};      // Bound: the next refresh; Failed: the next attempt
    rt::Instant expires{};  // Bound: when the server forgets the binding
};

enum class AllocationPhase : std::uint8_t { None, Allocating, Active, Lost, Released };

struct TurnClient::State : std::enable_shared_from_this<State> {
    State(rt::Runtime& r, ClientConfig c, net::SocketAddr srv, bool stream);
    ~State();

    // ---- transactions and requests ----
    // Sends the request and waits for its answer, retransmitting over UDP (RTO doubling, seven
    // sends, then 16 RTO) and sending once over a stream; `give_up` ends the wait earlier.
    rt::Task<Result<stun::Message>> transact(const stun::Message& request, std::optional<rt::Instant> give_up);
    // A request under the long-term credentials: without them first, then with the server's
    // realm and nonce after a 401, and once more with a fresh nonce after a 438.
    rt::Task<Result<stun::Message>> request(stun::Method method, std::function<bool(stun::Message&)> fill,
                                            std::optional<rt::Instant> give_up = std::nullopt);
    void handle_inbound(std::span<const std::uint8_t> bytes, const net::SocketAddr& from);
    void deliver(std::span<const std::uint8_t> data, const net::SocketAddr& peer);

    // ---- the allocation over time ----
    rt::Task<Result<void>> allocate();
    rt::Task<void> run_due();
    rt::Task<void> refresh_allocation();
    rt::Task<Result<void>> create_permission(net::IpAddr ip);
    rt::Task<Result<void>> ensure_permission(net::IpAddr ip);
    void start_binding(const net::SocketAddr& peer);
    // Binds (or refreshes) the peer's channel.
    rt::Task<void> bind_channel(net::SocketAddr peer);
    rt::Instant next_due() const;
    void reschedule();
    // Refresh with lifetime 0, waiting at most kReleaseWait; once.
    rt::Task<void> release();
    // Ends every wait on the server: transactions, receives, the refresh loop.
    void shut_down();

    rt::Runtime& rt;
    ClientConfig cfg;
    net::SocketAddr server;
    bool stream = false;  // the connection is reliable: no retransmissions
    bool listening = false;
    bool closing = false;  // close has begun
    bool closed = false;   // close has ended every wait
    bool reader_ended = false;

    std::string realm;
    std::string nonce;
    std::array<std::uint8_t, 16> key{};

    std::map<stun::TransactionId, std::shared_ptr<Transaction>> transactions;
    // Fires when the client closes or the connection stops reading.
    std::optional<rt::SignalSender> dead_tx = rt::SignalSender();
    rt::SignalReceiver dead_rx = dead_tx->subscribe();

    AllocationPhase phase = AllocationPhase::None;
    net::SocketAddr relayed;
    net::SocketAddr mapped;
    std::uint32_t lifetime = 0;
    rt::Instant refresh_at{};
    rt::Instant expires_at{};
    std::optional<rt::Sender<bool>> kick_tx;  // wakes the refresh loop when a deadline moves

    std::map<net::IpAddr, std::shared_ptr<Permission>> permissions;
    std::map<net::SocketAddr, Channel> channels;
    std::map<std::uint16_t, net::SocketAddr> channel_peers;
    std::uint16_t next_channel = kMinChannel;

    // Relayed datagrams waiting for a receive, bounded in bytes.
    static constexpr std::size_t kInboxLimit = 1'000'000;
    std::deque<std::pair<std::vector<std::uint8_t>, net::SocketAddr>> inbox;
    std::size_t inbox_bytes = 0;
    rt::WaitList readers;
    bool relay_closed = false;
};

Error make_error(ErrorKind kind, std::string text, int code = 0);

}  // namespace quoralin::ice::turn

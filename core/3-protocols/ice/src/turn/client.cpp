// The TURN client: creation, the read loop, transactions and authenticated requests, the
// allocation and its refresh loop, freeing it and closing.
#include "turn/client_state.hpp"

#include <quoralin/ice/log.hpp>
#include <quoralin/ice/stun/attributes.hpp>
#include <quoralin/ice/util.hpp>

namespace quoralin::ice::turn {

namespace {

// Assumed when the server's allocate answer names no lifetime; the first refresh then falls due
// after 300 seconds.
constexpr std::uint32_t kDefaultLifetime = 600;
// A refresh that fails is tried again this much later while the allocation may still live.
constexpr rt::Duration kRefreshRetry = std::chrono::seconds(5);

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Half of a lifetime in milliseconds, so odd values are not rounded: 600 gives 300 s. The floor of
// one second keeps a lifetime of 0 or 1 from making the refresh loop spin.
rt::Duration half_lifetime(std::uint32_t seconds) {
    return std::max<rt::Duration>(std::chrono::milliseconds(500) * seconds, std::chrono::seconds(1));
}

// Takes the connection by value so that the coroutine keeps it alive; the destructor of State
// spawns this when the state itself is going away.
rt::Task<void> close_conn(std::shared_ptr<net::PacketConn> conn) {
    auto r = co_await conn->close();
    if (!r) log::line(log::Level::Warn, "closing the TURN connection failed: ", r.error().text);
}

// Holds the state only weakly while waiting for a datagram, so a pending receive does not keep an
// abandoned client alive. The connection is held strongly, and closing it is what ends the wait.
rt::Task<void> read_loop(std::weak_ptr<TurnClient::State> weak, std::shared_ptr<net::PacketConn> conn) {
    std::vector<std::uint8_t> buf(65535);
    for (;;) {
        auto r = co_await conn->recv_from(buf);
        auto st = weak.lock();
        if (!st) co_return;
        if (!r) {
            // The connection is gone (closed, or the stream broke): nothing more can be answered.
            st->reader_ended = true;
            // Dropping the sender fires the signal that transact and refresh_loop select on, so
            // pending requests fail with Closed at once instead of running into their timeouts.
            st->dead_tx.reset();
            st->readers.wake_all();
            co_return;
        }
        st->handle_inbound(std::span<const std::uint8_t>(buf.data(), r->n), r->from);
    }
}

// Sleeps until the earliest deadline of the allocation, its permissions or its channels, then lets
// run_due do the work. A kick interrupts the sleep so that the deadline is computed afresh.
rt::Task<void> refresh_loop(rt::Runtime& rt, std::weak_ptr<TurnClient::State> weak, rt::SignalReceiver dead,
                            rt::Receiver<bool> kick) {
    for (;;) {
        rt::Instant next{};
        {
            // The strong reference ends with this block, before the sleep. Held across it, it
            // would keep the state alive for up to half a lifetime and delay its destructor.
            auto st = weak.lock();
            if (!st || st->phase != AllocationPhase::Active) co_return;
            next = st->next_due();
        }
        rt::Sleep timer(rt, next);
        // The index follows the argument order: 0 is the timer, 1 the lost connection, 2 the kick
        // channel, which is also ready once its sender has been dropped.
        const std::size_t which = co_await rt::select(rt, timer, dead.source(), kick.source());
        if (which == 1) co_return;
        if (which == 2) {
            if (!kick.try_recv()) co_return;  // the allocation was released
            continue;
        }
        auto st = weak.lock();
        if (!st) co_return;
        co_await st->run_due();
    }
}

}  // namespace

Error make_error(ErrorKind kind, std::string text, int code) { return Error{kind, code, std::move(text)}; }

const char* to_string(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::InvalidConfig: return "invalid configuration";
        case ErrorKind::Resolve: return "server address not resolved";
        case ErrorKind::Transport: return "transport failed";
        case ErrorKind::Timeout: return "no answer";
        case ErrorKind::ErrorResponse: return "error response";
        case ErrorKind::BadResponse: return "bad response";
        case ErrorKind::Closed: return "closed";
        case ErrorKind::AllocationLost: return "allocation lost";
        case ErrorKind::AlreadyAllocated: return "already allocated";
    }
    return "error";
}

// A code of zero means that the server sent none, and it is left out. An ErrorResponse with code
// 437 and text "x" reads "TURN: error response 437: x".
std::string describe(const Error& e) {
    std::string out = std::string("TURN: ") + to_string(e.kind);
    if (e.code) out += " " + std::to_string(e.code);
    if (!e.text.empty()) out += ": " + e.text;
    return out;
}

// ---- state ----

TurnClient::State::State(rt::Runtime& r, ClientConfig c, net::SocketAddr srv, bool is_stream)
    : rt(r), cfg(std::move(c)), server(srv), stream(is_stream) {}

// TurnClient::close sets closing and closes the connection itself. In the other case a destructor
// cannot await, so the close runs as a separate task.
TurnClient::State::~State() {
    // Dropped without a close: the read loop waits on the connection until it is closed.
    if (!closing && cfg.conn) rt.spawn(close_conn(cfg.conn));
}

// Sends one request and waits for the answer with the same transaction id, which handle_inbound
// stores in the shared Transaction. The request is held by reference, so the caller must keep it
// alive until this finishes.
rt::Task<Result<stun::Message>> TurnClient::State::transact(const stun::Message& request,
                                                            std::optional<rt::Instant> give_up) {
    auto self = shared_from_this();
    // An empty dead_tx means the read loop has ended or shut_down has run, so no answer could
    // arrive.
    if (!dead_tx) co_return tl::unexpected(make_error(ErrorKind::Closed, "the connection to the server is closed"));
    auto t = std::make_shared<Transaction>();
    const stun::TransactionId tid = request.transaction_id();
    // Registered before the first send, so even an immediate answer finds its transaction.
    transactions[tid] = t;
    // Removes the entry on every way out, so late answers are dropped as unknown. It is declared
    // after self and therefore destroyed before it, which keeps the raw State pointer valid.
    struct Forget {
        State* st;
        stun::TransactionId id;
        ~Forget() { st->transactions.erase(id); }
    } forget{this, tid};

    const rt::Duration rto = cfg.rto == rt::Duration::zero() ? kDefaultRto : cfg.rto;
    // A stream delivers reliably, so one send is enough. Over datagrams the wait doubles: with an
    // rto of 500 ms, sends go out at about 0, 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s, and the last
    // one waits 16 * rto. That ends at 39.5 s, the same 79 * rto a stream waits.
    const int sends = stream ? 1 : 7;
    rt::Duration wait = rto;
    rt::SignalReceiver dead = dead_rx;
    for (int i = 1;; ++i) {
        auto sent = co_await cfg.conn->send_to(request.bytes(), server);
        if (!sent) co_return tl::unexpected(make_error(ErrorKind::Transport, sent.error().text));
        bool last = i == sends;
        rt::Instant until = rt.now() + (stream ? 79 * rto : last ? 16 * rto : wait);
        // The caller's deadline shortens the current wait and makes it the last, so nothing is
        // sent again after it.
        if (give_up && *give_up <= until) {
            until = *give_up;
            last = true;
        }
        rt::Sleep timer(rt, until);
        const std::size_t which = co_await rt::select(rt, *t, timer, dead.source());
        // handle_inbound stores the response before it wakes the transaction, so there is a value
        // to move out here.
        if (which == 0) co_return std::move(*t->response);
        if (which == 2) co_return tl::unexpected(make_error(ErrorKind::Closed, "the connection to the server is closed"));
        if (last) co_return tl::unexpected(make_error(ErrorKind::Timeout, "no answer from " + server.to_string()));
        wait *= 2;
    }
}

// Runs a request through the server's authentication. While no nonce is known it goes out without
// credentials; a 401 supplies realm and nonce and the request is repeated with them. The result is
// kept in the state, so later requests authenticate at once. Each pass calls fill again on a new
// message, so fill must be repeatable, and give_up is a point in time shared by all passes.
rt::Task<Result<stun::Message>> TurnClient::State::request(stun::Method method, std::function<bool(stun::Message&)> fill,
                                                           std::optional<rt::Instant> give_up) {
    auto self = shared_from_this();
    bool stale_retried = false;
    for (;;) {
        const bool authed = !nonce.empty();
        stun::Message m;
        m.set_type(stun::MessageType(method, stun::Class::Request));
        // Each pass needs its own id, or a late answer to the previous pass could be taken for the
        // answer to this one.
        m.new_transaction_id();
        bool built = fill(m);
        if (!cfg.software.empty()) built = built && stun::add_text(m, stun::attr::Software, cfg.software).has_value();
        // Integrity goes after every ordinary attribute so that it covers them, and the
        // fingerprint after that, because add refuses anything behind it.
        if (authed) {
            built = built && stun::add_username(m, cfg.username).has_value() &&
                    stun::add_text(m, stun::attr::Realm, realm).has_value() &&
                    stun::add_text(m, stun::attr::Nonce, nonce).has_value() && m.add_message_integrity(key).has_value();
        }
        built = built && m.add_fingerprint().has_value();
        if (!built) co_return tl::unexpected(make_error(ErrorKind::InvalidConfig, "the request cannot be encoded"));

        auto r = co_await transact(m, give_up);
        if (!r) co_return tl::unexpected(r.error());
        const stun::Message& resp = *r;
        if (resp.type().method != static_cast<std::uint16_t>(method))
            co_return tl::unexpected(make_error(ErrorKind::BadResponse, "the answer is of another method"));
        if (resp.type().cls == stun::Class::SuccessResponse) {
            // A request sent without credentials has no key to check the answer with, so the check
            // applies to authenticated ones only.
            if (authed && !resp.check_integrity(key))
                co_return tl::unexpected(make_error(ErrorKind::BadResponse, "the answer fails its integrity check"));
            co_return std::move(*r);
        }
        if (resp.type().cls != stun::Class::ErrorResponse)
            co_return tl::unexpected(make_error(ErrorKind::BadResponse, "the answer is not a response"));
        auto code = stun::get_error_code(resp);
        if (!code) co_return tl::unexpected(make_error(ErrorKind::BadResponse, "the error answer has no error code"));
        auto new_realm = stun::get_text(resp, stun::attr::Realm);
        auto new_nonce = stun::get_text(resp, stun::attr::Nonce);
        // Taken as a challenge only if this pass carried no credentials. A 401 to an authenticated
        // request means they were refused; it is returned as an error, since repeating it would
        // loop.
        if (code->code == 401 && !authed && new_realm && new_nonce && !new_nonce->empty()) {
            realm = *new_realm;
            nonce = *new_nonce;
            key = stun::long_term_key(cfg.username, realm, cfg.password);
            continue;
        }
        // The nonce has gone stale. One retry with the new nonce is allowed per request; a second
        // 438 goes back to the caller. The key depends on the realm but not on the nonce, so it is
        // derived again only if the realm changed.
        if (code->code == 438 && authed && !stale_retried && new_nonce && !new_nonce->empty()) {
            stale_retried = true;
            nonce = *new_nonce;
            if (new_realm && *new_realm != realm) {
                realm = *new_realm;
                key = stun::long_term_key(cfg.username, realm, cfg.password);
            }
            continue;
        }
        co_return tl::unexpected(make_error(ErrorKind::ErrorResponse, code->reason, code->code));
    }
}

// Sorts one datagram from the server into channel data, a Data indication or the answer to a
// pending transaction. Whatever fits none of these is dropped silently.
void TurnClient::State::handle_inbound(std::span<const std::uint8_t> bytes, const net::SocketAddr& from) {
    if (from != server) return;
    // Channel data has 01 in the top two bits of its first byte, where a STUN message has 00, so
    // this test separates them before any decoding.
    if (bytes.size() >= 4 && (bytes[0] & 0xC0) == 0x40) {
        const std::size_t length = be16(bytes.data() + 2);
        // Bytes beyond the stated length are tolerated as padding: a length of 5 in a 12-byte
        // frame delivers the five bytes after the header.
        if (4 + length > bytes.size()) return;
        auto peer = channel_peers.find(be16(bytes.data()));
        if (peer == channel_peers.end()) return;
        deliver(bytes.subspan(4, length), peer->second);
        return;
    }
    auto m = stun::Message::decode(bytes);
    if (!m) return;
    const stun::MessageType type = m->type();
    if (type.cls == stun::Class::Indication) {
        if (type.method != static_cast<std::uint16_t>(stun::Method::Data)) return;
        auto peer = stun::get_xor_address(*m, stun::attr::XorPeerAddress);
        auto data = stun::get_data(*m);
        if (peer && data) deliver(*data, *peer);
        return;
    }
    if (type.cls == stun::Class::Request) return;
    auto t = transactions.find(m->transaction_id());
    // Retransmitted requests can be answered more than once. The first answer wins, and later ones
    // must not replace it before the waiter has taken it.
    if (t == transactions.end() || t->second->response) return;
    t->second->response = std::move(*m);
    t->second->list.wake_all();
}

// Queues relayed data for the readers. When the inbox would exceed its limit the whole datagram is
// dropped, as a full UDP socket buffer would do.
void TurnClient::State::deliver(std::span<const std::uint8_t> data, const net::SocketAddr& peer) {
    if (relay_closed || phase != AllocationPhase::Active) return;
    if (inbox_bytes + data.size() > kInboxLimit) return;
    // The bytes are copied because the span points into the read loop's buffer, which the next
    // receive overwrites.
    inbox.emplace_back(std::vector<std::uint8_t>(data.begin(), data.end()), peer);
    inbox_bytes += data.size();
    readers.wake_one();
}

// ---- the allocation over time ----

rt::Task<Result<void>> TurnClient::State::allocate() {
    auto self = shared_from_this();
    if (phase != AllocationPhase::None) co_return tl::unexpected(make_error(ErrorKind::AlreadyAllocated, ""));
    // Set before the first suspension, so a second call made meanwhile gets AlreadyAllocated. Each
    // failure below puts the phase back to None, which permits another attempt.
    phase = AllocationPhase::Allocating;
    auto r = co_await request(stun::Method::Allocate,
                              [](stun::Message& m) { return stun::add_requested_transport(m, stun::kProtoUdp).has_value(); });
    if (!r) {
        phase = AllocationPhase::None;
        co_return tl::unexpected(r.error());
    }
    auto relay = stun::get_xor_address(*r, stun::attr::XorRelayedAddress);
    if (!relay) {
        phase = AllocationPhase::None;
        co_return tl::unexpected(make_error(ErrorKind::BadResponse, "the answer carries no relayed address"));
    }
    // close may have run while the request was pending. Its release did nothing then, as the phase
    // was not yet Active, so the allocation must not be started now.
    if (closing) {
        phase = AllocationPhase::None;
        co_return tl::unexpected(make_error(ErrorKind::Closed, "the client is closed"));
    }
    relayed = *relay;
    if (auto m = stun::get_xor_mapped_address(*r)) mapped = *m;
    lifetime = stun::get_lifetime(*r).value_or(kDefaultLifetime);
    const rt::Instant now = rt.now();
    refresh_at = now + half_lifetime(lifetime);
    expires_at = now + std::chrono::seconds(lifetime);
    // Must come before the refresh loop is spawned, because the loop exits when it finds any other
    // phase.
    phase = AllocationPhase::Active;
    // One slot is enough: a kick only says that the deadlines changed, so several kicks can merge
    // into one.
    auto [tx, rx] = rt::channel<bool>(rt, 1);
    kick_tx.emplace(std::move(tx));
    rt.spawn(refresh_loop(rt, weak_from_this(), dead_rx, std::move(rx)));
    co_return Result<void>{};
}

// The earliest deadline among the allocation, the installed permissions and the bound channels.
// Entries in other phases have no refresh due and are skipped.
rt::Instant TurnClient::State::next_due() const {
    rt::Instant next = refresh_at;
    for (const auto& [ip, p] : permissions)
        if (p->phase == Permission::Phase::Installed) next = std::min(next, p->refresh_at);
    for (const auto& [peer, c] : channels)
        if (c.phase == Channel::Phase::Bound) next = std::min(next, c.due);
    return next;
}

// Wakes the refresh loop after a deadline has changed. A failed send is ignored: if the slot is
// full, the kick already waiting has the same effect. Without an active allocation there is no
// sender and nothing happens.
void TurnClient::State::reschedule() {
    if (kick_tx) (void)kick_tx->try_send(true);
}

rt::Task<void> TurnClient::State::run_due() {
    auto self = shared_from_this();
    // The allocation goes first, since permissions and channels have no use without it.
    if (phase == AllocationPhase::Active && rt.now() >= refresh_at) co_await refresh_allocation();
    if (phase != AllocationPhase::Active) co_return;

    const rt::Instant now = rt.now();
    // Due keys are copied out first. Each await below lets other coroutines change the maps, which
    // could invalidate an iterator, so entries are looked up again by key.
    std::vector<net::IpAddr> due_permissions;
    for (const auto& [ip, p] : permissions)
        if (p->phase == Permission::Phase::Installed && p->refresh_at <= now) due_permissions.push_back(ip);
    std::vector<net::SocketAddr> due_channels;
    for (const auto& [peer, c] : channels)
        if (c.phase == Channel::Phase::Bound && c.due <= now) due_channels.push_back(peer);

    for (const auto& ip : due_permissions) {
        auto r = co_await create_permission(ip);
        if (phase != AllocationPhase::Active) co_return;
        auto it = permissions.find(ip);
        // After a failure the next attempt comes in a quarter of the usual interval.
        if (it != permissions.end()) it->second->refresh_at = rt.now() + (r ? kPermissionRefresh : kPermissionRefresh / 4);
    }
    for (const auto& peer : due_channels) {
        // Unlike the permissions, a channel gets no new due time here. One left in the past would
        // make the refresh loop wake again at once.
        co_await bind_channel(peer);
        if (phase != AllocationPhase::Active) co_return;
    }
}

// Asks for the lifetime granted last and adopts what the server returns. On return the allocation
// has new deadlines, a short retry scheduled, or the phase Lost.
rt::Task<void> TurnClient::State::refresh_allocation() {
    auto self = shared_from_this();
    const std::uint32_t asked = lifetime;
    auto r = co_await request(stun::Method::Refresh, [asked](stun::Message& m) { return stun::add_lifetime(m, asked).has_value(); });
    // release may have run during the request; its Released phase must not be overwritten.
    if (phase != AllocationPhase::Active) co_return;
    const rt::Instant now = rt.now();
    if (r) {
        lifetime = stun::get_lifetime(*r).value_or(asked);
        // A granted lifetime of zero means the allocation is gone. Readers are woken so that they
        // notice the new phase instead of waiting for data.
        if (lifetime == 0) {
            phase = AllocationPhase::Lost;
            readers.wake_all();
            co_return;
        }
        refresh_at = now + half_lifetime(lifetime);
        expires_at = now + std::chrono::seconds(lifetime);
        co_return;
    }
    // Code 437 says the server does not know the allocation, so a retry is pointless. Other
    // failures are retried while the retry still falls before expiry: with expiry at 600 s, a
    // failure at 594 s is retried at 599 s, but one at 595 s gives up.
    if (r.error().code != 437 && now + kRefreshRetry < expires_at) {
        refresh_at = now + kRefreshRetry;
        co_return;
    }
    phase = AllocationPhase::Lost;
    readers.wake_all();
}

// Leaves the Active phase before awaiting, so delivery and refreshing stop at once and a second
// call returns immediately. The refresh with lifetime 0 asks the server to delete the allocation,
// and kReleaseWait limits how long that may hold up a close.
rt::Task<void> TurnClient::State::release() {
    auto self = shared_from_this();
    if (phase != AllocationPhase::Active) co_return;
    phase = AllocationPhase::Released;
    kick_tx.reset();  // ends the refresh loop
    readers.wake_all();
    // Best effort: the server drops the allocation at its lifetime's end anyway.
    auto r = co_await request(
        stun::Method::Refresh, [](stun::Message& m) { return stun::add_lifetime(m, 0).has_value(); },
        rt.now() + kReleaseWait);
    if (!r) log::line(log::Level::Warn, "TURN release at ", server.to_string(), " failed: ", r.error().text);
}

// Must follow release, whose request still needs dead_tx. Dropping it makes any transaction still
// waiting fail with Closed.
void TurnClient::State::shut_down() {
    closed = true;
    dead_tx.reset();
    kick_tx.reset();
    readers.wake_all();
}

// ---- the client ----

rt::Task<Result<std::shared_ptr<TurnClient>>> TurnClient::create(rt::Runtime& rt, ClientConfig config) {
    auto hp = util::split_host_port(config.server);
    if (!hp) co_return tl::unexpected(make_error(ErrorKind::InvalidConfig, "invalid server address " + config.server));
    if (!config.conn || !config.net) co_return tl::unexpected(make_error(ErrorKind::InvalidConfig, "no connection"));
    auto local = config.conn->local_addr();
    if (!local) co_return tl::unexpected(make_error(ErrorKind::InvalidConfig, "the connection has no local address"));
    // Resolves to the address family of the local socket, since that socket has to reach the
    // server.
    auto addr = co_await config.net->resolve(hp->first, hp->second, local->ip.is_v6());
    if (!addr) co_return tl::unexpected(make_error(ErrorKind::Resolve, addr.error().text));
    // A stream connection (TURN over TCP) knows its peer; a UDP socket does not.
    const bool stream = config.conn->remote_addr().has_value();
    // The config is moved only here, after everything above has read from it. The stream flag
    // later selects between a single send and retransmission.
    auto st = std::make_shared<State>(rt, std::move(config), *addr, stream);
    co_return std::make_shared<TurnClient>(std::move(st));
}

TurnClient::TurnClient(std::shared_ptr<State> st) : st_(std::move(st)) {}
TurnClient::~TurnClient() = default;

// Starts the read loop at most once, so two loops never compete for the same datagrams. The task
// receives the state as a weak pointer.
void TurnClient::listen() {
    if (st_->listening || st_->closing) return;
    st_->listening = true;
    st_->rt.spawn(read_loop(st_, st_->cfg.conn));
}

rt::Task<Result<std::shared_ptr<RelayConn>>> TurnClient::allocate() {
    // The local copy keeps the state alive if the TurnClient is destroyed while this coroutine is
    // suspended.
    auto st = st_;
    if (st->closing) co_return tl::unexpected(make_error(ErrorKind::Closed, "the client is closed"));
    // Answers reach transact only through the read loop, so it must run before the request is
    // sent.
    listen();
    auto r = co_await st->allocate();
    if (!r) co_return tl::unexpected(r.error());
    co_return std::make_shared<RelayConn>(st);
}

rt::Task<agent::Result<void>> TurnClient::close() {
    auto st = st_;
    if (st->closing) co_return agent::fail(agent::ErrorKind::ErrClosed);
    // Set before the first await, so a second close gets ErrClosed and a pending allocate gives
    // up. The connection is closed last because release still needs it to reach the server;
    // closing it then ends the read loop.
    st->closing = true;
    co_await st->release();
    st->shut_down();
    auto r = co_await st->cfg.conn->close();
    if (!r) co_return agent::fail(agent::Error::turn(agent::Cause{r.error().text, r.error().name_form(), nullptr}));
    co_return agent::Result<void>{};
}

net::SocketAddr TurnClient::server_addr() const { return st_->server; }
// True from the moment close begins, even while the release is still waiting for the server.
bool TurnClient::closed() const { return st_->closing; }

// Empty until an allocation has succeeded. The address stays readable after the allocation is lost
// or released, so a value does not prove that it is still active.
std::optional<net::SocketAddr> TurnClient::relayed_addr() const {
    if (st_->phase == AllocationPhase::None || st_->phase == AllocationPhase::Allocating) return std::nullopt;
    return st_->relayed;
}

std::optional<net::SocketAddr> TurnClient::mapped_addr() const {
    if (st_->phase == AllocationPhase::None || st_->phase == AllocationPhase::Allocating) return std::nullopt;
    return st_->mapped;
}

// The lifetime granted last, not the time remaining. It reads 0 if the server ended the allocation
// by granting zero.
std::optional<std::uint32_t> TurnClient::lifetime_seconds() const {
    if (st_->phase == AllocationPhase::None || st_->phase == AllocationPhase::Allocating) return std::nullopt;
    return st_->lifetime;
}

}  // namespace quoralin::ice::turn

// The relayed connection: permissions per peer IP, channel bindings per peer, the send path
// (Send indication until the channel is bound, then ChannelData) and the receive queue.
#include "turn/client_state.hpp"

#include <quoralin/ice/stun/attributes.hpp>

namespace quoralin::ice::turn {

namespace {

// A channel that could not be bound is tried again on a send this much later.
constexpr rt::Duration kBindRetry = std::chrono::seconds(30);
// bind_channel adds this to the time the server's answer arrived, then uses the sum to judge
// whether a failed refresh still leaves a usable binding.
constexpr rt::Duration kChannelLifetime = std::chrono::seconds(600);

const char* const kClosedText = "use of closed network connection";

// The peer is taken by value because the spawned task outlives the caller's reference. If the
// state is already gone when the task starts, nothing is sent; once locked, the state stays alive
// until the binding request has ended.
rt::Task<void> bind_task(std::weak_ptr<TurnClient::State> weak, net::SocketAddr peer) {
    auto st = weak.lock();
    if (!st) co_return;
    co_await st->bind_channel(peer);
}

}  // namespace

// Sends one CreatePermission request for the address. The port is 0 because a permission covers a
// peer's IP, whatever its port. The permissions map is left alone here: recording the outcome is
// up to the caller.
rt::Task<Result<void>> TurnClient::State::create_permission(net::IpAddr ip) {
    auto self = shared_from_this();
    auto r = co_await request(stun::Method::CreatePermission, [ip](stun::Message& m) {
        return stun::add_xor_address(m, stun::attr::XorPeerAddress, net::SocketAddr(ip, 0)).has_value();
    });
    if (!r) co_return tl::unexpected(r.error());
    co_return Result<void>{};
}

// The first caller for an IP creates the permission, and later callers for the same IP wait on its
// entry instead of sending a second request. The loop looks everything up again after a wait,
// since the allocation or the map may have changed meanwhile.
rt::Task<Result<void>> TurnClient::State::ensure_permission(net::IpAddr ip) {
    auto self = shared_from_this();
    for (;;) {
        if (closed || phase != AllocationPhase::Active) co_return tl::unexpected(make_error(ErrorKind::Closed, kClosedText));
        auto it = permissions.find(ip);
        if (it == permissions.end()) {
            auto p = std::make_shared<Permission>();
            // The entry goes into the map before the first suspension. Inserted after the request,
            // two sends to one new IP would both find nothing and both ask the server.
            permissions[ip] = p;
            auto r = co_await create_permission(ip);
            if (r) {
                p->phase = Permission::Phase::Installed;
                p->refresh_at = rt.now() + kPermissionRefresh;
                reschedule();
            } else {
                p->phase = Permission::Phase::Failed;
                p->error = r.error();
                // The entry is compared with p because the map may have changed during the
                // request: a newer permission for the same IP must not be erased.
                auto again = permissions.find(ip);
                if (again != permissions.end() && again->second == p) permissions.erase(again);  // the next send asks again
            }
            // Wakes the waiters only after phase and error are set. They hold their own shared
            // pointer, so they can still read the error of an entry that has been erased.
            p->list.wake_all();
            co_return r;
        }
        auto p = it->second;
        if (p->phase == Permission::Phase::Installed) co_return Result<void>{};
        rt::SignalReceiver dead = dead_rx;
        const std::size_t which = co_await rt::select(rt, *p, dead.source());
        if (which == 1) co_return tl::unexpected(make_error(ErrorKind::Closed, kClosedText));
        if (p->phase == Permission::Phase::Failed) co_return tl::unexpected(p->error);
    }
}

// A peer that already has an entry keeps its number when it is tried again, and only a new peer
// takes the next one. The phase becomes Binding before the task is spawned, so further sends to
// this peer don't start a second one.
void TurnClient::State::start_binding(const net::SocketAddr& peer) {
    auto it = channels.find(peer);
    if (it == channels.end()) {
        if (next_channel > kMaxChannel) return;  // every number is taken: Send indications only
        Channel c;
        c.number = next_channel++;
        channel_peers[c.number] = peer;
        it = channels.emplace(peer, c).first;
    }
    it->second.phase = Channel::Phase::Binding;
    rt.spawn(bind_task(weak_from_this(), peer));
}

// Sends ChannelBind for the number already stored under the peer and records the outcome in its
// entry. Without an entry it does nothing, so start_binding has to come first.
rt::Task<void> TurnClient::State::bind_channel(net::SocketAddr peer) {
    auto self = shared_from_this();
    auto it = channels.find(peer);
    if (it == channels.end()) co_return;
    const std::uint16_t number = it->second.number;
    auto r = co_await request(stun::Method::ChannelBind, [number, peer](stun::Message& m) {
        return stun::add_channel_number(m, number).has_value() &&
               stun::add_xor_address(m, stun::attr::XorPeerAddress, peer).has_value();
    });
    // The iterator from before the request may be stale, because the map can change while the
    // coroutine is suspended. An entry that has gone, or an allocation no longer active, makes the
    // answer irrelevant.
    it = channels.find(peer);
    if (it == channels.end() || phase != AllocationPhase::Active) co_return;
    Channel& c = it->second;
    const rt::Instant now = rt.now();
    // A first attempt is in phase Binding, so its failure leads to Failed. A failed refresh is in
    // phase Bound and depends on the time left: with 200 s to go it stays Bound and is due again
    // in 30 s, with 20 s to go it becomes Failed and sends fall back to indications.
    if (r) {
        c.phase = Channel::Phase::Bound;
        c.due = now + kChannelRefresh;
        c.expires = now + kChannelLifetime;
        reschedule();
    } else if (c.phase == Channel::Phase::Bound && now + kBindRetry < c.expires) {
        c.due = now + kBindRetry;  // a refresh that failed: the binding still holds for a while
    } else {
        c.phase = Channel::Phase::Failed;
        c.due = now + kBindRetry;
    }
}

// ---- the relayed connection ----

RelayConn::RelayConn(std::shared_ptr<TurnClient::State> st) : st_(std::move(st)) {}
RelayConn::~RelayConn() = default;

// Queued datagrams are handed out before the closed and lost states are checked, so what has
// already arrived can still be read. A datagram longer than the buffer is cut to fit and its
// remainder is dropped.
rt::Task<net::Result<net::RecvFrom>> RelayConn::recv_from(std::span<std::uint8_t> buf) {
    auto st = st_;
    for (;;) {
        if (!st->inbox.empty()) {
            auto [data, from] = std::move(st->inbox.front());
            st->inbox.pop_front();
            // Subtracts the full datagram size, not the number of bytes copied, so that the byte
            // count keeps matching the queue.
            st->inbox_bytes -= data.size();
            // Passes the wake-up on: with two datagrams queued and two receives waiting, the
            // second receive would otherwise depend on a further arrival.
            if (!st->inbox.empty()) st->readers.wake_one();
            const std::size_t n = std::min(data.size(), buf.size());
            std::copy_n(data.begin(), n, buf.begin());
            co_return net::RecvFrom{n, from};
        }
        if (st->relay_closed || st->closed) co_return net::fail_other(kClosedText);
        if (st->reader_ended) co_return net::fail_other("the connection to the TURN server is closed");
        if (st->phase == AllocationPhase::Lost) co_return net::fail_other("the TURN allocation is lost");
        co_await rt::WaitOn(st->rt, st->readers);
    }
}

// Waits for the peer's permission, then picks the framing from the channel's phase. The first
// datagram to a new peer starts a binding but doesn't wait for it, so it leaves as a Send
// indication. The result counts the payload, without the framing.
rt::Task<net::Result<std::size_t>> RelayConn::send_to(std::span<const std::uint8_t> bytes, net::SocketAddr to) {
    auto st = st_;
    if (st->relay_closed || st->closed || st->phase == AllocationPhase::Released) co_return net::fail_other(kClosedText);
    if (st->phase == AllocationPhase::Lost) co_return net::fail_other("the TURN allocation is lost");
    // The ChannelData length field has 16 bits, so a larger size would be truncated there.
    if (bytes.size() > 0xFFFF) co_return net::fail_io(net::IoKind::InvalidInput, "datagram too long to relay");
    if (to.ip.is_v6() != st->relayed.ip.is_v6())
        co_return net::fail_io(net::IoKind::InvalidInput, "address family does not match the relay");
    if (auto p = co_await st->ensure_permission(to.ip); !p) co_return net::fail_other(describe(p.error()));

    auto ch = st->channels.find(to);
    if (ch == st->channels.end() || (ch->second.phase == Channel::Phase::Failed && st->rt.now() >= ch->second.due)) {
        st->start_binding(to);
        // Looked up again because start_binding may have added the entry, or added none when the
        // channel numbers have run out.
        ch = st->channels.find(to);
    }
    std::vector<std::uint8_t> frame;
    if (ch != st->channels.end() && ch->second.phase == Channel::Phase::Bound) {
        // The header is the channel number and the payload length, both big-endian. For 300 bytes
        // (0x012C) the length bytes are 01 2C. Padding is not added here: over TCP, write_frame in
        // turn_tcp.cpp appends it.
        frame.resize(4 + bytes.size());
        frame[0] = static_cast<std::uint8_t>(ch->second.number >> 8);
        frame[1] = static_cast<std::uint8_t>(ch->second.number);
        frame[2] = static_cast<std::uint8_t>(bytes.size() >> 8);
        frame[3] = static_cast<std::uint8_t>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), frame.begin() + 4);
    } else {
        stun::Message m;
        m.set_type(stun::MessageType(stun::Method::Send, stun::Class::Indication));
        m.new_transaction_id();
        if (!stun::add_xor_address(m, stun::attr::XorPeerAddress, to) || !stun::add_data(m, bytes))
            co_return net::fail_io(net::IoKind::InvalidInput, "datagram too long for a Send indication");
        frame = m.bytes();
    }
    auto sent = co_await st->cfg.conn->send_to(frame, st->server);
    if (!sent) co_return tl::unexpected(sent.error());
    co_return bytes.size();
}

net::Result<net::SocketAddr> RelayConn::local_addr() const { return st_->relayed; }

rt::Task<net::Result<void>> RelayConn::close() {
    auto st = st_;
    if (st->relay_closed) co_return net::fail_other(kClosedText);
    // Set before the first suspension, so a second close fails at once instead of releasing again.
    // The woken receives then see the flag and return the closed error.
    st->relay_closed = true;
    st->readers.wake_all();
    co_await st->release();
    co_return net::Result<void>{};
}

}  // namespace quoralin::ice::turn

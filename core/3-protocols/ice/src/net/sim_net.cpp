/*
 * Simulates UDP hosts, sockets and NATs in memory on the runtime's loop. A send picks a concrete
 * source address, translates it if the host has a NAT, and passes the packet to route, which
 * applies blocking and loss and schedules delivery. On arrival the NAT step is undone and
 * filtered, the packet joins the target socket's inbox and one waiting receiver is woken. The
 * world owns its hosts, hosts refer to sockets weakly, and both refer back weakly, so there is no
 * ownership cycle.
 */
#include <quoralin/ice/net/sim_net.hpp>

#include <deque>
#include <set>

#include <quoralin/ice/rt/sync.hpp>

namespace quoralin::ice::net {

struct SimWorld::Conn final : PacketConn, std::enable_shared_from_this<Conn> {
    Conn(std::weak_ptr<SimWorld> w, std::weak_ptr<Host> h, SocketAddr b) : world(std::move(w)), host(std::move(h)), bound(b) {}

    rt::Task<Result<RecvFrom>> recv_from(std::span<std::uint8_t> buf) override;
    rt::Task<Result<std::size_t>> send_to(std::span<const std::uint8_t> bytes, SocketAddr to) override;
    Result<SocketAddr> local_addr() const override {
        if (closed) return fail_other("use of closed network connection");
        return bound;
    }
    rt::Task<Result<void>> close() override;
    void detach();

    std::weak_ptr<SimWorld> world;
    std::weak_ptr<Host> host;
    SocketAddr bound;
    bool closed = false;
    // Packets not yet received, oldest first, each with the source address seen on the wire, that
    // is, after NAT.
    std::deque<std::pair<std::vector<std::uint8_t>, SocketAddr>> inbox;
    rt::WaitList readers;
};

struct SimWorld::Host final : Net, std::enable_shared_from_this<Host> {
    std::weak_ptr<SimWorld> world;
    std::string name;
    std::vector<Interface> ifs;
    std::optional<SimNat> nat;
    // Keyed by bound address. The table does not keep sockets alive: an entry whose socket is gone
    // counts as absent in lookups and is overwritten by the next bind to that address.
    std::map<SocketAddr, std::weak_ptr<Conn>> sockets;
    std::uint16_t next_port = 40000;
    // NAT state: internal endpoint -> external port, and back; endpoints each mapping has sent to.
    std::map<SocketAddr, std::uint16_t> nat_out;
    std::map<std::uint16_t, SocketAddr> nat_in;
    // Filled in send_to and read in deliver, where it decides which remote endpoints may answer
    // through a mapping.
    std::map<std::uint16_t, std::set<SocketAddr>> nat_sent_to;
    std::uint16_t next_nat_port = 50000;

    Result<std::vector<Interface>> interfaces() override { return ifs; }
    Result<std::shared_ptr<PacketConn>> bind_udp(SocketAddr local) override;
    rt::Task<Result<SocketAddr>> resolve(std::string host_name, std::uint16_t port, bool want_v6) override;
    bool is_simulated() const override { return true; }

    // Loopback belongs to each host, so deliver has to exclude it before asking this question.
    bool owns(const IpAddr& ip) const {
        if (ip.is_loopback()) return true;
        for (const auto& i : ifs)
            for (const auto& a : i.addrs)
                if (a.ip == ip) return true;
        return false;
    }
    std::optional<IpAddr> first_addr(bool v6) const {
        for (const auto& i : ifs)
            for (const auto& a : i.addrs)
                if (a.ip.is_v6() == v6 && !a.ip.is_loopback()) return a.ip;
        return std::nullopt;
    }
    // A socket bound to the exact address wins over one bound to the unspecified address of the
    // same family and port. Returns null if neither is alive.
    std::shared_ptr<Conn> socket_for(const SocketAddr& to) {
        for (const auto& key : {SocketAddr(to.ip, to.port), SocketAddr(IpAddr::unspecified(to.ip.is_v6()), to.port)}) {
            auto it = sockets.find(key);
            if (it == sockets.end()) continue;
            if (auto c = it->second.lock()) return c;
        }
        return nullptr;
    }
};

std::shared_ptr<SimWorld> SimWorld::create(rt::Runtime& rt, std::uint64_t seed) {
    return std::make_shared<SimWorld>(rt, seed);
}

std::shared_ptr<Net> SimWorld::add_host(const std::string& name, std::vector<Interface> interfaces, std::optional<SimNat> nat) {
    auto h = std::make_shared<Host>();
    h->world = weak_from_this();
    h->name = name;
    h->ifs = std::move(interfaces);
    h->nat = nat;
    hosts_.push_back(h);
    return h;
}

// Stored under both orders of the pair, because route looks up just sender to receiver.
void SimWorld::set_blocked(IpAddr a, IpAddr b, bool blocked) {
    blocked_[{a, b}] = blocked;
    blocked_[{b, a}] = blocked;
}

std::optional<IpAddr> SimWorld::lookup_name(const std::string& name) const {
    auto it = names_.find(name);
    if (it == names_.end()) return std::nullopt;
    return it->second;
}

// wire_from is the source after NAT, so for a translated packet a block must name the NAT's
// external address. Traffic to the host's own addresses skips blocking, loss and delay.
void SimWorld::route(Host& from_host, const SocketAddr& wire_from, const SocketAddr& to, std::vector<std::uint8_t> data) {
    SimPacket seen{wire_from, to, {}, false};
    auto b = blocked_.find({wire_from.ip, to.ip});
    const bool local = from_host.owns(to.ip);
    if (!local && b != blocked_.end() && b->second) seen.dropped = true;
    // With a loss of 0.25, a draw of 0.1 drops the packet and 0.6 lets it pass. Local and blocked
    // packets take no draw from rng_, so they do not shift the sequence for others.
    if (!local && !seen.dropped && link_.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < link_.loss)
        seen.dropped = true;
    if (tap_) {
        // The tap needs its own copy because data is moved into the delivery callback below. It is
        // called for dropped packets too, with the flag set.
        seen.data = data;
        tap_(seen);
    }
    if (seen.dropped) {
        ++dropped_;
        return;
    }
    if (local) {
        std::weak_ptr<Host> host = from_host.weak_from_this();
        // Posting instead of filling the inbox here means the receiver sees the packet in a later
        // loop step, not inside the sender's call. Host and socket are looked up again then, since
        // either may be gone.
        rt_->post([host, wire_from, to, data = std::move(data)]() mutable {
            auto h = host.lock();
            auto conn = h ? h->socket_for(to) : nullptr;
            if (!conn || conn->closed) return;
            conn->inbox.emplace_back(std::move(data), wire_from);
            conn->readers.wake_one();
        });
        ++delivered_;
        return;
    }
    if (link_.delay == rt::Duration::zero()) {
        std::weak_ptr<SimWorld> self = weak_from_this();
        rt_->post([self, wire_from, to, data = std::move(data)]() mutable {
            if (auto w = self.lock()) w->deliver(wire_from, to, std::move(data));
        });
        return;
    }
    std::weak_ptr<SimWorld> self = weak_from_this();
    // Holding the bytes through a pointer lets the non-mutable callback move them out, and copying
    // the callback does not copy the packet.
    auto shared = std::make_shared<std::vector<std::uint8_t>>(std::move(data));
    rt_->call_at(rt_->now() + link_.delay, [self, wire_from, to, shared] {
        if (auto w = self.lock()) w->deliver(wire_from, to, std::move(*shared));
    });
}

// The first host that claims the address decides the outcome. Leaving the loop early means the
// packet counts as dropped.
void SimWorld::deliver(const SocketAddr& wire_from, const SocketAddr& to, std::vector<std::uint8_t> data) {
    for (const auto& h : hosts_) {
        SocketAddr inner = to;
        if (h->nat && h->nat->external == to.ip) {
            auto m = h->nat_in.find(to.port);
            if (m == h->nat_in.end()) break;
            const auto& sent = h->nat_sent_to[to.port];
            bool allowed = true;
            // A break inside this switch leaves just the switch; the allowed flag carries the
            // verdict to the check after it.
            switch (h->nat->filtering) {
                case NatFiltering::EndpointIndependent: break;
                case NatFiltering::AddressDependent: {
                    // After a send to port 10 of a remote address, an answer from port 20 of that
                    // address passes here but fails under AddressPortDependent.
                    allowed = false;
                    for (const auto& s : sent)
                        if (s.ip == wire_from.ip) allowed = true;
                    break;
                }
                case NatFiltering::AddressPortDependent: allowed = sent.count(wire_from) != 0; break;
            }
            if (!allowed) break;
            inner = m->second;
        } else if (to.ip.is_loopback() || !h->owns(to.ip)) {
            continue;
        }
        auto conn = h->socket_for(inner);
        if (!conn || conn->closed) break;
        conn->inbox.emplace_back(std::move(data), wire_from);
        conn->readers.wake_one();
        ++delivered_;
        return;
    }
    ++dropped_;
}

// The address must be unspecified or owned by this host. The returned pointer is the socket's sole
// owner, as the table keeps a weak one.
Result<std::shared_ptr<PacketConn>> SimWorld::Host::bind_udp(SocketAddr local) {
    if (!local.ip.is_unspecified() && !owns(local.ip)) return fail_io(IoKind::AddrNotAvailable, "cannot assign requested address");
    // Port 0 asks for a free port. Candidates continue from next_port, so the first is 40000, the
    // next 40001, and after 65535 the count wraps to 40000.
    if (local.port == 0) {
        for (int tries = 0; tries < 65536; ++tries) {
            const std::uint16_t p = next_port++;
            if (next_port == 0) next_port = 40000;
            if (p == 0) continue;
            SocketAddr probe = local;
            probe.port = p;
            if (!socket_for(probe) && !socket_for(SocketAddr(IpAddr::unspecified(local.ip.is_v6()), p))) {
                local.port = p;
                break;
            }
        }
    }
    // socket_for also finds a socket on the unspecified address, so a specific address conflicts
    // with it on the same port.
    if (socket_for(local)) return fail_io(IoKind::AddrInUse, "address already in use");
    // The opposite conflict: an unspecified address would overlap any live socket of the same
    // family on this port, whichever address that one has.
    if (local.ip.is_unspecified()) {
        for (const auto& [key, weak] : sockets)
            if (key.port == local.port && key.ip.is_v6() == local.ip.is_v6() && !weak.expired())
                return fail_io(IoKind::AddrInUse, "address already in use");
    }
    auto conn = std::make_shared<Conn>(world, weak_from_this(), SocketAddr(local.ip, local.port));
    sockets[conn->bound] = conn;
    return std::shared_ptr<PacketConn>(conn);
}

// A literal address is used as it is; other names go to the world's table. A result of the wrong
// family is reported as NotFound.
rt::Task<Result<SocketAddr>> SimWorld::Host::resolve(std::string host_name, std::uint16_t port, bool want_v6) {
    std::optional<IpAddr> ip = IpAddr::parse(host_name);
    if (!ip) {
        if (auto w = world.lock()) ip = w->lookup_name(host_name);
    }
    if (!ip || ip->is_v6() != want_v6) co_return fail_io(IoKind::NotFound, "no address of the wanted family");
    co_return SocketAddr(*ip, port);
}

rt::Task<Result<RecvFrom>> SimWorld::Conn::recv_from(std::span<std::uint8_t> buf) {
    // Keeps the socket alive while this coroutine is suspended, even if the caller lets go of its
    // pointer.
    auto self = shared_from_this();
    auto w = world.lock();
    if (!w) co_return fail_other("use of closed network connection");
    rt::Runtime& rt = w->runtime();
    // Releasing the world lets it be destroyed while a receive waits. The runtime is held by plain
    // reference and must outlive the wait.
    w.reset();
    // closed is tested just while the inbox is empty, so packets that arrived before close can
    // still be read.
    while (inbox.empty()) {
        if (closed) co_return fail_other("use of closed network connection");
        co_await rt::WaitOn(rt, readers);
    }
    auto [data, from] = std::move(inbox.front());
    inbox.pop_front();
    // Each arrival wakes one reader, so a reader that leaves packets behind passes the wake on.
    if (!inbox.empty()) readers.wake_one();
    // A longer packet is cut to the buffer without an error, and its remaining bytes are lost.
    const std::size_t n = std::min(data.size(), buf.size());
    std::copy_n(data.begin(), n, buf.begin());
    co_return RecvFrom{n, from};
}

rt::Task<Result<std::size_t>> SimWorld::Conn::send_to(std::span<const std::uint8_t> bytes, SocketAddr to) {
    if (closed) co_return fail_other("use of closed network connection");
    auto w = world.lock();
    auto h = host.lock();
    if (!w || !h) co_return fail_other("use of closed network connection");
    if (to.ip.is_v6() != bound.ip.is_v6()) co_return fail_io(IoKind::InvalidInput, "address family does not match the socket");
    SocketAddr src = bound;
    // A socket on the unspecified address needs a concrete source for the receiver to answer to:
    // the destination itself for loopback, otherwise the host's first address of that family.
    if (src.ip.is_unspecified()) {
        if (to.ip.is_loopback()) {
            src.ip = to.ip;
        } else {
            auto a = h->first_addr(bound.ip.is_v6());
            if (!a) co_return fail_io(IoKind::AddrNotAvailable, "network is unreachable");
            src.ip = *a;
        }
    }
    SocketAddr wire = src;
    // The mapping depends on the internal source alone, so a socket keeps one external port for
    // all destinations. The first source gets 50000, the next 50001.
    if (h->nat && !h->owns(to.ip)) {
        auto m = h->nat_out.find(src);
        std::uint16_t ext = 0;
        if (m == h->nat_out.end()) {
            ext = h->next_nat_port++;
            h->nat_out[src] = ext;
            h->nat_in[ext] = src;
        } else {
            ext = m->second;
        }
        h->nat_sent_to[ext].insert(to);
        wire = SocketAddr(h->nat->external, ext);
    }
    w->route(*h, wire, to, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    // Success means the packet was handed to the network; as with UDP, a dropped one is not
    // reported.
    co_return bytes.size();
}

void SimWorld::Conn::detach() {
    if (auto h = host.lock()) {
        auto it = h->sockets.find(bound);
        if (it != h->sockets.end() && it->second.lock().get() == this) h->sockets.erase(it);
    }
}

rt::Task<Result<void>> SimWorld::Conn::close() {
    if (closed) co_return fail_other("use of closed network connection");
    // Set before waking: resumed readers loop back, find the inbox empty and return the closed
    // error.
    closed = true;
    detach();
    readers.wake_all();
    co_return Result<void>{};
}

}  // namespace quoralin::ice::net

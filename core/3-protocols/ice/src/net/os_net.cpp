// The operating system's network behind the Net handle: getifaddrs for the interface list,
// non-blocking UDP sockets and the resolver on the runtime's io_context.
#include <quoralin/ice/net/net.hpp>
#include <quoralin/ice/rt/runtime.hpp>

#include "net/asio_util.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <map>

namespace quoralin::ice::net {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

Error from_ec(const boost::system::error_code& ec) { return error_from(ec); }

// These two fix the endpoint type to UDP, so the calls below need no template argument.
udp::endpoint to_endpoint(const SocketAddr& a) { return net::to_endpoint<udp::endpoint>(a); }
SocketAddr from_endpoint(const udp::endpoint& ep) { return net::from_endpoint(ep); }

// A UDP socket as a PacketConn. Receiving waits on the io_context, while sending is a direct call
// on the non-blocking socket. It must be owned by a shared_ptr, since recv_from takes
// shared_from_this.
class UdpConn final : public PacketConn, public std::enable_shared_from_this<UdpConn> {
public:
    explicit UdpConn(udp::socket sock) : sock_(std::move(sock)) {
        boost::system::error_code ec;
        const auto ep = sock_.local_endpoint(ec);
        // The family is remembered for the check in send_to; if the socket cannot report its
        // address, IPv4 is assumed.
        v4_ = ec ? true : ep.address().is_v4();
    }

    rt::Task<Result<RecvFrom>> recv_from(std::span<std::uint8_t> buf) override {
        // Keeps the connection, and so the socket, alive while a receive is pending, even if the
        // caller lets go of it.
        auto self = shared_from_this();
        if (closed_) co_return fail_other("use of closed network connection");
        // The operation lives in this coroutine's frame, so the addresses Asio writes to stay
        // fixed until the handler resumes it. The caller's buffer must last as long.
        RecvAwaiter op{this, buf};
        co_await op;
        if (op.ec) {
            // Closing the socket during the wait completes the receive with operation_aborted; it
            // is reported with the same text as a call made after close.
            if (closed_ || op.ec == asio::error::operation_aborted) co_return fail_other("use of closed network connection");
            co_return tl::unexpected(from_ec(op.ec));
        }
        co_return RecvFrom{op.n, from_endpoint(op.from)};
    }

    rt::Task<Result<std::size_t>> send_to(std::span<const std::uint8_t> bytes, SocketAddr to) override {
        if (closed_) co_return fail_other("use of closed network connection");
        // A mismatch is reported as InvalidInput here, before the system is asked to send.
        if (to.ip.is_v4() != v4_) {
            co_return fail_io(IoKind::InvalidInput, "address family does not match the socket");
        }
        boost::system::error_code ec;
        // Does not wait for room: the sockets made here are non-blocking, so a full send buffer
        // comes back as a WouldBlock error for the caller to handle.
        const std::size_t n = sock_.send_to(asio::buffer(bytes.data(), bytes.size()), to_endpoint(to), 0, ec);
        if (ec) co_return tl::unexpected(from_ec(ec));
        co_return n;
    }

    Result<SocketAddr> local_addr() const override {
        boost::system::error_code ec;
        const auto ep = sock_.local_endpoint(ec);
        if (ec) return tl::unexpected(from_ec(ec));
        return from_endpoint(ep);
    }

    rt::Task<Result<void>> close() override {
        if (closed_) co_return fail_other("use of closed network connection");
        // Set before the socket is closed, so a receive that wakes up because of it already sees
        // the connection as closed.
        closed_ = true;
        boost::system::error_code ec;
        sock_.close(ec);
        co_return Result<void>{};
    }

private:
    struct RecvAwaiter {
        UdpConn* conn;
        std::span<std::uint8_t> buf;
        udp::endpoint from{};
        boost::system::error_code ec{};
        std::size_t n = 0;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            // Asio does not run the handler from inside this call, so the coroutine is fully
            // suspended before anything resumes it.
            conn->sock_.async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                           [this, h](const boost::system::error_code& e, std::size_t got) {
                                               // The results are stored before resuming, because
                                               // the resumed coroutine may finish and destroy this
                                               // awaiter; nothing may touch it after resume().
                                               ec = e;
                                               n = got;
                                               h.resume();
                                           });
        }
        void await_resume() const noexcept {}
    };

    udp::socket sock_;
    bool v4_ = true;
    bool closed_ = false;
};

// Counts the set bits of a netmask, so a mask of three full bytes gives 24. Byte order does not
// affect the count, and a missing mask or another family gives 0.
std::uint8_t prefix_of(const sockaddr* mask) {
    if (!mask) return 0;
    int bits = 0;
    if (mask->sa_family == AF_INET) {
        std::uint32_t m = 0;
        std::memcpy(&m, &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr, 4);
        bits = std::popcount(m);
    } else if (mask->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
        for (int i = 0; i < 16; ++i) bits += std::popcount(static_cast<unsigned>(a[i]));
    }
    return static_cast<std::uint8_t>(bits);
}

// Holds a plain pointer to the runtime, which must outlive this object. The runtime's native_io()
// is taken to be an Asio io_context.
class OsNet final : public Net {
public:
    explicit OsNet(rt::Runtime& rt) : rt_(&rt) {}

    Result<std::vector<Interface>> interfaces() override {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) return fail_io(IoKind::Other, std::strerror(errno));
        std::vector<Interface> out;
        // getifaddrs returns one entry per address, so a name can come up several times; the map
        // leads from the name to its place in out, which keeps the order of first appearance.
        std::map<std::string, std::size_t> index;
        for (ifaddrs* it = list; it; it = it->ifa_next) {
            if (!it->ifa_name) continue;
            // out.size() is the place a new interface is about to take. For a known name emplace
            // changes nothing, and pos leads to the existing entry.
            auto [pos, inserted] = index.emplace(it->ifa_name, out.size());
            if (inserted) out.push_back(Interface{it->ifa_name, {}});
            // An entry without an address still lists its interface, with whatever addresses other
            // entries supply.
            if (!it->ifa_addr) continue;
            const int family = it->ifa_addr->sa_family;
            if (family == AF_INET) {
                std::array<std::uint8_t, 4> b{};
                std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
                out[pos->second].addrs.push_back({IpAddr::v4(b), prefix_of(it->ifa_netmask)});
            } else if (family == AF_INET6) {
                std::array<std::uint8_t, 16> b{};
                std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, 16);
                out[pos->second].addrs.push_back({IpAddr::v6(b), prefix_of(it->ifa_netmask)});
            }
        }
        freeifaddrs(list);
        return out;
    }

    Result<std::shared_ptr<PacketConn>> bind_udp(SocketAddr local) override {
        auto& io = *static_cast<asio::io_context*>(rt_->native_io());
        udp::socket sock(io);
        boost::system::error_code ec;
        const auto ep = to_endpoint(local);
        sock.open(ep.protocol(), ec);
        if (ec) return tl::unexpected(from_ec(ec));
        // Keeps IPv4 traffic off an IPv6 socket, so that an IPv4 socket can hold the same port
        // beside it. It has to be set before the bind.
        if (local.ip.is_v6()) sock.set_option(asio::ip::v6_only(true), ec);
        sock.bind(ep, ec);
        if (ec) return tl::unexpected(from_ec(ec));
        // Makes the direct send in UdpConn return at once instead of holding up the thread that
        // runs the coroutines.
        sock.non_blocking(true, ec);
        return std::shared_ptr<PacketConn>(std::make_shared<UdpConn>(std::move(sock)));
    }

    rt::Task<Result<SocketAddr>> resolve(std::string host, std::uint16_t port, bool want_v6) override {
        // A literal address needs no lookup, but it must still be of the wanted family.
        if (auto ip = IpAddr::parse(host)) {
            if (ip->is_v6() != want_v6) co_return fail_io(IoKind::NotFound, "no address of the wanted family");
            co_return SocketAddr(*ip, port);
        }
        auto& io = *static_cast<asio::io_context*>(rt_->native_io());
        auto resolver = std::make_shared<udp::resolver>(io);
        // The awaiter has its own copies of host and port text, and both it and the resolver stay
        // in this frame until the lookup completes.
        ResolveAwaiter op{resolver.get(), host, std::to_string(port)};
        co_await op;
        if (op.ec) co_return tl::unexpected(from_ec(op.ec));
        for (const auto& entry : op.results) {
            const auto ep = entry.endpoint();
            // The first result of the wanted family wins, in the resolver's order; if there is
            // none, the lookup ends as NotFound although the name itself resolved.
            if (ep.address().is_v6() == want_v6) co_return from_endpoint(ep);
        }
        co_return fail_io(IoKind::NotFound, "no address of the wanted family");
    }

    bool is_simulated() const override { return false; }

private:
    // Works like RecvAwaiter: the handler stores its results and then resumes the coroutine as its
    // last step.
    struct ResolveAwaiter {
        udp::resolver* resolver;
        std::string host;
        std::string service;
        boost::system::error_code ec{};
        udp::resolver::results_type results{};
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            resolver->async_resolve(host, service,
                                    [this, h](const boost::system::error_code& e, udp::resolver::results_type r) {
                                        ec = e;
                                        results = std::move(r);
                                        h.resume();
                                    });
        }
        void await_resume() const noexcept {}
    };

    rt::Runtime* rt_;
};

}  // namespace

std::shared_ptr<Net> make_os_net(rt::Runtime& rt) { return std::make_shared<OsNet>(rt); }

// Finds the local address the system would send from to reach dest. Connecting a UDP socket sends
// no packet; it only makes the kernel choose a route and a source address, which getsockname then
// reads. With no route the result is empty.
std::optional<IpAddr> local_ip_toward(const SocketAddr& dest) {
    const int fd = ::socket(dest.ip.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<IpAddr> out;
    // Port 0 is replaced because it is no usable target for connect; the number does not matter
    // here, as nothing is sent.
    const auto ep = to_endpoint(SocketAddr(dest.ip, dest.port == 0 ? 9 : dest.port));
    if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
            if (ss.ss_family == AF_INET) {
                std::array<std::uint8_t, 4> b{};
                std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, 4);
                out = IpAddr::v4(b);
            } else if (ss.ss_family == AF_INET6) {
                std::array<std::uint8_t, 16> b{};
                std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, 16);
                out = IpAddr::v6(b);
            }
        }
    }
    ::close(fd);
    return out;
}

// Opens a UDP socket that shares its port and receives a group's packets. bind gives the local
// address and port, and group must be of the same family as the socket.
Result<std::shared_ptr<PacketConn>> open_multicast_udp(rt::Runtime& rt, SocketAddr bind, IpAddr group) {
    auto& io = *static_cast<asio::io_context*>(rt.native_io());
    udp::socket sock(io);
    boost::system::error_code ec;
    const auto ep = to_endpoint(bind);
    sock.open(ep.protocol(), ec);
    if (ec) return tl::unexpected(from_ec(ec));
    // Both reuse options must be set before the bind, since they let several sockets, such as
    // another mDNS responder on this machine, hold the same port.
    sock.set_option(udp::socket::reuse_address(true), ec);
    const int one = 1;
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sock.bind(ep, ec);
    if (ec) return tl::unexpected(from_ec(ec));
    if (group.is_v4()) {
        // A failed join is returned as an error, because the socket would otherwise open without
        // being a member of the group.
        sock.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4(group.v4_bytes())), ec);
        if (ec) return tl::unexpected(from_ec(ec));
        // Loopback lets other group members on this same machine receive what this socket sends.
        sock.set_option(asio::ip::multicast::enable_loopback(true), ec);
        sock.set_option(asio::ip::multicast::hops(255), ec);
    } else {
        sock.set_option(asio::ip::multicast::join_group(asio::ip::address_v6(group.bytes())), ec);
        if (ec) return tl::unexpected(from_ec(ec));
    }
    sock.non_blocking(true, ec);
    return std::shared_ptr<PacketConn>(std::make_shared<UdpConn>(std::move(sock)));
}

}  // namespace quoralin::ice::net

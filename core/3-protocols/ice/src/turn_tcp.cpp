// TURN over one TCP connection, on the runtime's io_context. Every socket operation is one Asio
// operation with its own cancellation signal, seen by the runtime as a source that is ready when
// the operation has completed; a receive also waits on the closed flag, a send on its time limit,
// and whichever comes first cancels the operation. A cancelled operation no longer touches its
// buffers, so a receive may give back the caller's buffer at once.
#include <quoralin/ice/turn_tcp.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <deque>

#include <quoralin/ice/rt/sync.hpp>
#include <quoralin/ice/util.hpp>

#include "net/asio_util.hpp"

namespace quoralin::ice::turn_tcp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using net::IoKind;

namespace {

// One Asio operation in flight: ready once its handler has run.
struct IoOp final : rt::Source {
    bool ready() const override { return done; }
    rt::WaitList& wait_list() override { return list; }
    // Stores the result before waking, so a resumed waiter can read ec and n straight away.
    void finish(const boost::system::error_code& e, std::size_t got) {
        done = true;
        ec = e;
        n = got;
        list.wake_all();
    }
    // The handler holds a shared pointer to the operation. This keeps the result fields and the
    // cancellation signal alive until Asio has run the handler, even when the waiting coroutine
    // gave up and returned long before.
    auto handler(const std::shared_ptr<IoOp>& self) {
        return asio::bind_cancellation_slot(cancel.slot(), [self](const boost::system::error_code& e, std::size_t got) {
            self->finish(e, got);
        });
    }
    bool done = false;
    boost::system::error_code ec;
    std::size_t n = 0;
    rt::WaitList list;
    asio::cancellation_signal cancel;
};

// A first-come lock whose waiters may give up (a send waits for it under its time limit).
struct Ticket final : rt::Source {
    bool ready() const override { return granted; }
    rt::WaitList& wait_list() override { return list; }
    bool granted = false;
    // Marks a ticket whose waiter left; it stays in the queue until release reaches it and skips
    // it.
    bool abandoned = false;
    rt::WaitList list;
};

// Tickets are granted in the order they were enqueued. A caller that gets a ticket must end it
// exactly once, with release after a grant or with abandon when it gives up.
class WriterLock {
public:
    std::shared_ptr<Ticket> enqueue() {
        auto t = std::make_shared<Ticket>();
        if (!held_) {
            held_ = true;
            t->granted = true;
        } else {
            queue_.push_back(t);
        }
        return t;
    }
    // Hands the lock to the oldest ticket still wanted. With B and C queued and B abandoned, B is
    // dropped and C is granted. held_ stays true during the handover, so a newcomer can't get in
    // ahead of C.
    void release() {
        while (!queue_.empty()) {
            auto t = std::move(queue_.front());
            queue_.pop_front();
            if (t->abandoned) continue;
            t->granted = true;  // handed over: the lock stays held
            t->list.wake_all();
            return;
        }
        held_ = false;
    }
    // The grant may arrive just as the waiter's time limit fires. Such a ticket already owns the
    // lock, so it is passed on; merely marking it would leave the lock held for good.
    void abandon(const std::shared_ptr<Ticket>& t) {
        if (t->granted)
            release();
        else
            t->abandoned = true;
    }

private:
    bool held_ = false;
    std::deque<std::shared_ptr<Ticket>> queue_;
};

// Create it only once the ticket is granted, because its destructor releases the lock on every way
// out of the coroutine. Copying is deleted since a copy would release twice.
struct WriterHold {
    explicit WriterHold(WriterLock* l) : lock(l) {}
    WriterLock* lock;
    WriterHold(const WriterHold&) = delete;
    WriterHold& operator=(const WriterHold&) = delete;
    ~WriterHold() { lock->release(); }
};

net::Error not_connected() { return net::Error::io(IoKind::NotConnected, ""); }
net::Error timed_out() { return net::Error::io(IoKind::TimedOut, ""); }

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// ChannelData has the top two bits 01, so its first byte lies in 0x40 to 0x7F. STUN messages have
// 00 there.
bool is_channel_data(std::span<const std::uint8_t> b) { return !b.empty() && (b[0] & 0xC0) == 0x40; }

// The cast is unchecked, so the runtime's native_io() must really point to an io_context.
asio::io_context& io_of(rt::Runtime& rt) { return *static_cast<asio::io_context*>(rt.native_io()); }

// Waits for the operation, or for the limit when there is one; false when the limit came first.
rt::Task<bool> wait_or_limit(rt::Runtime& rt, IoOp& op, rt::Sleep* limit) {
    if (!limit) {
        co_await rt::select(rt, op);
        co_return true;
    }
    const std::size_t which = co_await rt::select(rt, op, *limit);
    co_return which == 0;
}

}  // namespace

// Reading and writing have separate locks, so a receive and a send can be in flight together,
// while two receives or two sends can't mix their bytes.
struct TurnTcpConn::State {
    State(rt::Runtime& r, tcp::socket s, net::SocketAddr l, net::SocketAddr srv)
        : rt(&r), sock(std::move(s)), local(l), server(srv), reader(r) {}

    void set_closed() {
        closed = true;
        // The counter lets a ClosedWatch detect a change since it began; closed itself answers
        // whether the connection is closed now.
        ++closed_version;
        closed_list.wake_all();
    }

    rt::Runtime* rt;
    tcp::socket sock;
    net::SocketAddr local;
    net::SocketAddr server;
    bool closed = false;
    std::uint64_t closed_version = 0;
    rt::WaitList closed_list;
    rt::AsyncMutex reader;
    WriterLock writer;
};

namespace {

// Ready once the closed flag has been set after the watch began.
class ClosedWatch final : public rt::Source {
public:
    // A watch created after the close doesn't fire, since it starts from the current version. Code
    // using one must therefore also test closed, as recv does.
    explicit ClosedWatch(TurnTcpConn::State& st) : st_(&st), seen_(st.closed_version) {}
    bool ready() const override { return st_->closed_version != seen_; }
    rt::WaitList& wait_list() override { return st_->closed_list; }

private:
    TurnTcpConn::State* st_;
    std::uint64_t seen_;
};

// Reads exactly n bytes unless the closed flag changes first, which abandons the read.
rt::Task<net::Result<void>> read_exact(std::shared_ptr<TurnTcpConn::State> st, std::uint8_t* p, std::size_t n,
                                       ClosedWatch& watch) {
    // Happens for a ChannelData frame without payload and for one that needs no padding.
    if (n == 0) co_return net::Result<void>{};
    auto op = std::make_shared<IoOp>();
    asio::async_read(st->sock, asio::buffer(p, n), op->handler(op));
    const std::size_t which = co_await rt::select(*st->rt, *op, watch);
    if (which == 1) {
        // Bytes already taken from the socket by the abandoned read are lost, so the stream
        // position is no longer known. That does no harm to later receives, because closed is set
        // by now and they stop at that check.
        op->cancel.emit(asio::cancellation_type::terminal);
        co_return tl::unexpected(not_connected());
    }
    if (op->ec) co_return tl::unexpected(net::error_from(op->ec));
    co_return net::Result<void>{};
}

// One frame and its padding under the writer lock, all within the send's time limit.
rt::Task<net::Result<void>> write_frame(std::shared_ptr<TurnTcpConn::State> st, std::span<const std::uint8_t> bytes,
                                        rt::Sleep& limit) {
    rt::Runtime& rt = *st->rt;
    auto ticket = st->writer.enqueue();
    // The limit also covers the wait for the lock, so a send queued behind a slow one can time out
    // without having written anything.
    if (!ticket->granted) {
        const std::size_t which = co_await rt::select(rt, *ticket, limit);
        if (which == 1) {
            st->writer.abandon(ticket);
            co_return tl::unexpected(timed_out());
        }
    }
    WriterHold hold{&st->writer};
    // Checked after the lock is granted: the connection may have closed, or an earlier send may
    // have failed, while this one was queued.
    if (st->closed) co_return tl::unexpected(not_connected());
    if (bytes.empty()) co_return net::Result<void>{};
    static constexpr std::array<std::uint8_t, 3> kZeros{};
    // ChannelData over a stream is padded to a multiple of 4. A 9-byte frame gets (4 - 1) % 4 = 3
    // zeros, and an 8-byte one gets (4 - 0) % 4 = 0, where the outer modulo turns 4 into none.
    // STUN messages are sent as they are.
    const std::size_t pad = is_channel_data(bytes) ? (4 - bytes.size() % 4) % 4 : 0;
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(bytes.data(), bytes.size()), asio::buffer(kZeros.data(), pad)};
    auto op = std::make_shared<IoOp>();
    asio::async_write(st->sock, bufs, op->handler(op));
    const bool finished = co_await wait_or_limit(rt, *op, &limit);
    if (!finished) {
        // Part of the frame may already be on the wire. The error makes send mark the connection
        // closed, as a following frame would be read as the rest of this one.
        op->cancel.emit(asio::cancellation_type::terminal);
        co_return tl::unexpected(timed_out());
    }
    if (op->ec) co_return tl::unexpected(net::error_from(op->ec));
    if (op->n < bytes.size() + pad) co_return tl::unexpected(net::Error::io(IoKind::WriteZero, ""));
    co_return net::Result<void>{};
}

}  // namespace

TurnTcpConn::TurnTcpConn(std::shared_ptr<State> state) : st_(std::move(state)) {}
TurnTcpConn::~TurnTcpConn() = default;

bool TurnTcpConn::closed() const { return st_->closed; }

// Opens nothing, since the socket is already connected; it only confirms that the address is the
// server's.
rt::Task<net::Result<void>> TurnTcpConn::connect(net::SocketAddr addr) {
    if (addr != st_->server) co_return net::fail_io(IoKind::InvalidInput, "TURN TCP peer cannot change");
    co_return net::Result<void>{};
}

// Reads one whole frame, using the length in its first four bytes to find where it ends. The
// reader lock is held across all the reads, as another receive between them would take bytes from
// the middle of the frame. The result includes the frame header but not the padding.
rt::Task<net::Result<std::size_t>> TurnTcpConn::recv(std::span<std::uint8_t> buf) {
    auto st = st_;
    // Taken before waiting for the lock, so a close during that wait counts as a change too.
    ClosedWatch watch(*st);
    auto guard = co_await st->reader.lock();
    if (st->closed) co_return tl::unexpected(not_connected());

    std::array<std::uint8_t, 4> head{};
    if (auto r = co_await read_exact(st, head.data(), head.size(), watch); !r) co_return tl::unexpected(r.error());
    const std::uint8_t top = head[0] & 0xC0;
    if (top != 0x00 && top != 0x40) co_return net::fail_io(IoKind::InvalidData, "Invalid TURN frame");
    const bool channel_data = top == 0x40;
    // The length field leaves out the header: 4 bytes for ChannelData, 20 for STUN. A ChannelData
    // frame starting 40 00 00 05 gives 4 + 5 = 9, so 5 more bytes are read into the buffer and
    // then 3 of padding are thrown away.
    const std::size_t length = (channel_data ? 4 : 20) + std::size_t{be16(head.data() + 2)};
    // Checked before anything is copied, which also ensures room for the four header bytes, as
    // length is at least 4.
    if (length > buf.size()) co_return net::fail_io(IoKind::InvalidData, "TURN frame exceeds receive buffer");
    std::copy(head.begin(), head.end(), buf.begin());
    if (auto r = co_await read_exact(st, buf.data() + head.size(), length - head.size(), watch); !r)
        co_return tl::unexpected(r.error());
    if (channel_data) {
        // The padding must be consumed, or the next receive would take it for the start of a
        // frame. It goes into a separate array because the caller's buffer may have no room left.
        std::array<std::uint8_t, 3> padding{};
        if (auto r = co_await read_exact(st, padding.data(), (4 - length % 4) % 4, watch); !r)
            co_return tl::unexpected(r.error());
    }
    co_return length;
}

rt::Task<net::Result<net::RecvFrom>> TurnTcpConn::recv_from(std::span<std::uint8_t> buf) {
    auto st = st_;
    auto r = co_await recv(buf);
    if (!r) co_return tl::unexpected(r.error());
    co_return net::RecvFrom{*r, st->server};
}

// Starts one time limit that covers both the wait for the writer lock and the write. A failure of
// either closes the connection for later sends and wakes a waiting receive.
rt::Task<net::Result<std::size_t>> TurnTcpConn::send(std::span<const std::uint8_t> bytes) {
    auto st = st_;
    if (st->closed) co_return tl::unexpected(not_connected());
    rt::Sleep limit(*st->rt, st->rt->now() + kSendTimeout);
    if (auto r = co_await write_frame(st, bytes, limit); !r) {
        st->set_closed();
        co_return tl::unexpected(r.error());
    }
    co_return bytes.size();
}

rt::Task<net::Result<std::size_t>> TurnTcpConn::send_to(std::span<const std::uint8_t> bytes, net::SocketAddr to) {
    if (to != st_->server) co_return net::fail_io(IoKind::InvalidInput, "TURN TCP peer cannot change");
    co_return co_await send(bytes);
}

net::Result<net::SocketAddr> TurnTcpConn::local_addr() const { return st_->local; }

std::optional<net::SocketAddr> TurnTcpConn::remote_addr() const { return st_->server; }

// Sets the closed flag first, which ends waiting receives and makes queued sends fail once they
// get the lock. A write already in progress is allowed to finish or time out before the sending
// side is shut down, so its frame isn't cut off by the close.
rt::Task<net::Result<void>> TurnTcpConn::close() {
    auto st = st_;
    st->set_closed();
    auto ticket = st->writer.enqueue();
    if (!ticket->granted) co_await rt::select(*st->rt, *ticket);
    WriterHold hold{&st->writer};
    boost::system::error_code ec;
    // Only the sending direction is shut down here; the socket itself lives as long as the shared
    // state.
    st->sock.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return tl::unexpected(net::error_from(ec));
    co_return net::Result<void>{};
}

// ---- connecting ----

namespace {

// The counterpart of IoOp for a name lookup. It has no cancellation signal because the resolver is
// cancelled directly.
struct ResolveOp final : rt::Source {
    bool ready() const override { return done; }
    rt::WaitList& wait_list() override { return list; }
    bool done = false;
    boost::system::error_code ec;
    std::vector<net::SocketAddr> addresses;
    rt::WaitList list;
};

}  // namespace

// Turns the text into addresses and leaves the connecting to the overload below. A literal IP
// skips the lookup. The deadline is a point in time, so passing it on makes lookup and connecting
// share one limit.
rt::Task<net::Result<std::shared_ptr<TurnTcpConn>>> connect(rt::Runtime& rt, std::string server,
                                                             std::optional<rt::Instant> deadline) {
    auto hp = util::split_host_port(server);
    if (!hp) co_return net::fail_io(IoKind::InvalidInput, "invalid socket address");
    if (auto ip = net::IpAddr::parse(hp->first)) {
        std::vector<net::SocketAddr> one;
        one.emplace_back(*ip, hp->second);
        co_return co_await connect(rt, std::move(one), deadline);
    }

    // The handler captures both the resolver and the operation, so they outlive this coroutine if
    // the deadline ends it first.
    auto resolver = std::make_shared<tcp::resolver>(io_of(rt));
    auto op = std::make_shared<ResolveOp>();
    resolver->async_resolve(hp->first, std::to_string(hp->second),
                            [op, resolver](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                                op->done = true;
                                op->ec = ec;
                                for (const auto& entry : results) op->addresses.push_back(net::from_endpoint(entry.endpoint()));
                                op->list.wake_all();
                            });
    std::optional<rt::Sleep> limit;
    if (deadline) limit.emplace(rt, *deadline);
    bool answered = true;
    if (limit) {
        const std::size_t which = co_await rt::select(rt, *op, *limit);
        answered = which == 0;
    } else {
        co_await rt::select(rt, *op);
    }
    if (!answered) {
        resolver->cancel();
        co_return tl::unexpected(timed_out());
    }
    if (op->ec) co_return tl::unexpected(net::error_from(op->ec));
    co_return co_await connect(rt, std::move(op->addresses), deadline);
}

// Tries the addresses in order and returns the first connection that succeeds. One limit spans the
// whole list, so a slow first address can use up the time of the others.
rt::Task<net::Result<std::shared_ptr<TurnTcpConn>>> connect(rt::Runtime& rt, std::vector<net::SocketAddr> addresses,
                                                             std::optional<rt::Instant> deadline) {
    if (addresses.empty()) co_return net::fail_io(IoKind::InvalidInput, "could not resolve to any address");
    std::optional<rt::Sleep> limit;
    if (deadline) limit.emplace(rt, *deadline);
    net::Error last = net::Error::io(IoKind::Other, "");
    for (const auto& addr : addresses) {
        // Each address gets a fresh socket; one that failed is closed when its loop iteration
        // ends.
        tcp::socket sock(io_of(rt));
        auto op = std::make_shared<IoOp>();
        sock.async_connect(net::to_endpoint<tcp::endpoint>(addr), asio::bind_cancellation_slot(
            op->cancel.slot(), [op](const boost::system::error_code& ec) { op->finish(ec, 0); }));
        const bool finished = co_await wait_or_limit(rt, *op, limit ? &*limit : nullptr);
        // Running out of time ends the whole call, not just this address, because the limit is
        // shared.
        if (!finished) {
            op->cancel.emit(asio::cancellation_type::terminal);
            co_return tl::unexpected(timed_out());
        }
        if (op->ec) {
            // Kept so that, when no address works, the caller gets the error of the last one
            // tried.
            last = net::error_from(op->ec);
            continue;
        }
        boost::system::error_code ec;
        // Turns off Nagle's algorithm, so small frames aren't held back to be merged with later
        // ones. A failure from here on is returned at once, without trying the next address.
        sock.set_option(tcp::no_delay(true), ec);
        if (ec) co_return tl::unexpected(net::error_from(ec));
        const auto local = sock.local_endpoint(ec);
        if (ec) co_return tl::unexpected(net::error_from(ec));
        // The peer's address is read from the socket and becomes the server address that connect
        // and send_to compare against.
        const auto peer = sock.remote_endpoint(ec);
        if (ec) co_return tl::unexpected(net::error_from(ec));
        auto st = std::make_shared<TurnTcpConn::State>(rt, std::move(sock), net::from_endpoint(local), net::from_endpoint(peer));
        co_return std::make_shared<TurnTcpConn>(std::move(st));
    }
    co_return tl::unexpected(last);
}

}  // namespace quoralin::ice::turn_tcp

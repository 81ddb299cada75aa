// The mDNS connection: its reader answers for local names and completes pending queries.
#include <quoralin/ice/mdns/mdns.hpp>

#include <algorithm>

#include <quoralin/ice/log.hpp>
#include <quoralin/ice/net/net.hpp>

namespace quoralin::ice::mdns {

namespace {
constexpr std::uint16_t kQueryTypeA = 1;
constexpr std::uint16_t kQueryTypeAny = 255;
tl::unexpected<Error> fail(std::string text) { return tl::unexpected(Error{std::move(text)}); }
}  // namespace

// One waiting query() call, usable as a source in rt::select. handle() sets answer and then wakes
// the list; ready() reports the answer even if it came before anyone waited.
struct Conn::PendingQuery final : rt::Source {
    explicit PendingQuery(std::string n) : name(std::move(n)) {}
    bool ready() const override { return answer.has_value(); }
    rt::WaitList& wait_list() override { return list; }
    std::string name;
    std::optional<std::pair<ResourceHeader, net::SocketAddr>> answer;
    rt::WaitList list;
};

Conn::Conn(rt::Runtime& rt, std::shared_ptr<net::PacketConn> socket, Config config)
    : rt_(&rt), socket_(std::move(socket)), config_(std::move(config)), reader_done_(rt) {
    // By default a question is answered with the local address the system would use to reach
    // whoever asked.
    if (!config_.answer_ip) config_.answer_ip = [](const net::SocketAddr& q) { return net::local_ip_toward(q); };
}

std::shared_ptr<Conn> Conn::start(rt::Runtime& rt, std::shared_ptr<net::PacketConn> socket, Config config) {
    auto conn = std::make_shared<Conn>(rt, std::move(socket), std::move(config));
    // The reader coroutine holds a shared pointer to the connection, so the connection lives until
    // the reader ends even if the caller drops its own. The token is what close() later waits for.
    rt.spawn(reader(conn, conn->reader_done_.token()));
    return conn;
}

rt::Task<void> Conn::reader(std::shared_ptr<Conn> self, rt::WaitGroup::Token token) {
    std::vector<std::uint8_t> buf(8192);
    auto socket = self->socket_;
    for (;;) {
        auto r = co_await socket->recv_from(buf);
        // A failed receive ends the reader for good, and so does a packet that arrives after
        // close() has set closed_.
        if (!r || self->closed_) break;
        // Only the r->n bytes received are passed on. The next receive starts after handle()
        // finishes, so packets are dealt with one at a time and in order.
        co_await self->handle(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->n)), r->from);
    }
    token.release();
}

rt::Task<void> Conn::handle(std::vector<std::uint8_t> packet, net::SocketAddr from) {
    auto self = shared_from_this();
    auto p = decode(packet);
    if (!p) co_return;
    if (!p->response) {
        for (const auto& q : p->questions) {
            if (q.type != kQueryTypeA && q.type != kQueryTypeAny) continue;
            for (const auto& local : config_.local_names) {
                if (!same_name(q.name, local)) continue;
                // The address is chosen per question from the sender's address; when none is found
                // the question goes unanswered.
                auto ip = config_.answer_ip(from);
                if (!ip) continue;
                const auto answer = encode_answer(local, *ip, 120);
                // Answers go to the configured destination, not back to the sender. A failed send
                // is logged and the remaining questions are still handled.
                auto sent = co_await socket_->send_to(answer, config_.destination);
                if (!sent) log::line(log::Level::Warn, "mDNS answer for ", local, " not sent: ", sent.error().text);
            }
        }
        co_return;
    }
    for (const auto& a : p->answers) {
        if (!a.ip) continue;
        for (auto& q : queries_) {
            // One record completes all pending queries for its name, and a query that already has
            // an answer keeps the first one.
            if (q->answer || !same_name(q->name, a.header.name)) continue;
            // The address comes from the record, while the port is that of the packet's sender.
            q->answer.emplace(a.header, net::SocketAddr(*a.ip, from.port));
            q->list.wake_all();
        }
    }
}

rt::Task<void> Conn::send_question(const std::string& name) {
    auto socket = socket_;
    const auto q = encode_question(name, kQueryTypeA);
    // The next tick asks again.
    auto sent = co_await socket->send_to(q, config_.destination);
    if (!sent) log::line(log::Level::Warn, "mDNS question for ", name, " not sent: ", sent.error().text);
}

rt::Task<Result<std::pair<ResourceHeader, net::SocketAddr>>> Conn::query(std::string name, rt::SignalReceiver close_query) {
    auto self = shared_from_this();
    if (closed_) co_return fail("mDNS: connection is closed");
    auto q = std::make_shared<PendingQuery>(name);
    // Registered before the first question is sent, so an answer that arrives during the send is
    // not missed.
    queries_.push_back(q);
    // Removes the query on every way out, including destruction of the suspended coroutine. Its
    // raw pointers stay valid because self and q are declared earlier and therefore destroyed
    // later.
    struct Unregister {
        Conn* c;
        PendingQuery* q;
        ~Unregister() {
            auto& v = c->queries_;
            v.erase(std::remove_if(v.begin(), v.end(), [this](const auto& p) { return p.get() == q; }), v.end());
        }
    } unregister{this, q.get()};
    auto closing = closing_.subscribe();
    for (;;) {
        co_await send_question(name);
        rt::Sleep tick(*rt_, rt_->now() + config_.query_interval);
        // The index follows the argument order: 0 answer, 1 connection closing, 2 caller's cancel,
        // 3 tick. The tick has no branch below, so the loop comes round and sends the question
        // again.
        const std::size_t w = co_await rt::select(*rt_, *q, closing.source(), close_query.source(), tick);
        if (w == 0) co_return *q->answer;
        if (w == 1) co_return fail("mDNS: connection is closed");
        if (w == 2) co_return fail("mDNS: query canceled");
    }
}

rt::Task<Result<void>> Conn::close() {
    auto self = shared_from_this();
    if (closed_) co_return fail("mDNS: connection is already closed");
    // The order matters: closed_ turns away new queries, the signal ends those waiting, and
    // closing the socket ends the reader's pending receive. Only then can the wait for the reader
    // finish.
    closed_ = true;
    closing_.fire();
    if (auto r = co_await socket_->close(); !r) log::line(log::Level::Warn, "closing the mDNS socket failed: ", r.error().text);
    co_await reader_done_.wait();
    co_return Result<void>{};
}

}  // namespace quoralin::ice::mdns

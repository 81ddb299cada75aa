/*
 * Serves scripted HTTPS and WebSocket answers on a loopback port from one background thread. The
 * accept loop starts a coroutine for each connection, which does the handshake, records each
 * request and then answers as the handler's Reply or the WebSocket script says, including
 * deliberate stalls and broken connections. The test's thread reads the records through accessors
 * that copy them under a mutex. Two socket helpers at the end provide a port that never answers
 * and one that refuses connections.
 */
#include "tls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace quoralin::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
// Errors come back as the first tuple element instead of being thrown, so a broken connection is
// an ordinary result in these coroutines.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The comparison is exact, and serve stores names in lower case, so name must be given in lower
// case.
std::vector<std::string> SeenRequest::all(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (n == name) out.push_back(v);
    return out;
}

// Shared by the test's thread and the server's. The mutex guards requests, pongs and ws_received,
// the counters are atomic, and handler, script and ws_refuse are set before the thread starts.
struct TlsServer::State {
    Handler handler;
    std::vector<WsStep> script;
    int ws_refuse = 0;
    std::atomic<int> connections{0};
    std::atomic<int> closed{0};
    mutable std::mutex mutex;
    std::vector<SeenRequest> requests;
    std::vector<std::string> pongs;
    std::vector<std::string> ws_received;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    asio::io_context io{1};  // last: destroyed first, with the coroutines that use the rest
};

namespace {

using Stream = beast::ssl_stream<beast::tcp_stream>;

// Holds a connection open without sending, far longer than a test's deadline. Stopping the server
// does not wait for it: the suspended coroutine is destroyed with the io_context.
asio::awaitable<void> hang(TlsServer::State&) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::minutes(5));
    co_await timer.async_wait(tuple_awaitable);
}

std::string reason(int status) {
    return std::string(http::obsolete_reason(static_cast<http::status>(status)));
}

// Plays the script step by step on an upgraded connection. An error ends it quietly; a script that
// runs out without a close step leaves the connection open.
asio::awaitable<void> run_ws(TlsServer::State& st, Stream stream, http::request<http::string_body> req) {
    websocket::stream<Stream> ws(std::move(stream));
    // Beast handles control frames while a read is in progress, so a pong is recorded once a later
    // step reads from the socket.
    ws.control_callback([&st](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) {
            std::lock_guard lock(st.mutex);
            st.pongs.emplace_back(payload);
        }
    });
    // The upgrade request was already read by serve, so it is passed in rather than read again.
    auto [aec] = co_await ws.async_accept(req, tuple_awaitable);
    if (aec) co_return;
    for (const auto& step : st.script) {
        switch (step.kind) {
        case WsStep::Kind::text:
        case WsStep::Kind::binary: {
            ws.text(step.kind == WsStep::Kind::text);
            auto [ec, n] = co_await ws.async_write(asio::buffer(step.payload), tuple_awaitable);
            if (ec) co_return;
            break;
        }
        case WsStep::Kind::ping: {
            auto [ec] = co_await ws.async_ping(websocket::ping_data(step.payload.c_str()), tuple_awaitable);
            if (ec) co_return;
            break;
        }
        case WsStep::Kind::read_text: {
            beast::flat_buffer buffer;
            auto [ec, n] = co_await ws.async_read(buffer, tuple_awaitable);
            if (ec) co_return;
            // Taken after the read has finished, so the lock is never held across a suspension.
            std::lock_guard lock(st.mutex);
            st.ws_received.push_back(beast::buffers_to_string(buffer.data()));
            break;
        }
        case WsStep::Kind::wait_pong:
            break;
        case WsStep::Kind::close: {
            auto [ec] = co_await ws.async_close(websocket::close_code::normal, tuple_awaitable);
            (void)ec;
            // Let the client's close answer arrive before the socket goes.
            beast::flat_buffer buffer;
            co_await ws.async_read(buffer, tuple_awaitable);
            co_return;
        }
        }
    }
    co_await hang(st);
}

// Requests on one connection are answered in turn while the client keeps it open, as HTTP/1.1
// servers do; a reply that ends the connection ends the loop.
asio::awaitable<void> serve(TlsServer::State& st, tcp::socket socket) {
    Stream stream(std::move(socket), st.tls);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
    if (hec) co_return;
    // Lives outside the loop because a read may take in bytes of the next request, which the next
    // round then needs.
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // Beast's default limit for a request body is 1 MiB, too small for the tests that send
        // several.
        parser.body_limit(16 * 1024 * 1024);
        auto [rec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
        if (rec) co_return;  // the client hung up
        auto req = parser.release();

        SeenRequest seen{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
        for (const auto& f : req) {
            std::string name(f.name_string());
            // tolower is undefined for negative values, hence the cast to unsigned char first.
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            seen.headers.emplace_back(std::move(name), std::string(f.value()));
        }
        {
            std::lock_guard lock(st.mutex);
            // Recorded before the reply is chosen: a request that is dropped or left hanging still
            // counts, and a client that has its answer will find its request in the list.
            st.requests.push_back(seen);
        }

        if (websocket::is_upgrade(req)) {
            if (st.ws_refuse == 0) {
                // The stream is moved away, so this connection cannot return to the HTTP loop.
                co_await run_ws(st, std::move(stream), std::move(req));
                co_return;
            }
            // A refused upgrade gets a plain response with the given status, and the connection
            // stays open for further requests.
            http::response<http::string_body> res{static_cast<http::status>(st.ws_refuse), 11};
            res.prepare_payload();
            co_await http::async_write(stream, res, tuple_awaitable);
            continue;
        }

        // Runs on the server's only thread, so a handler that blocks holds up all connections.
        // With no handler a default Reply is sent.
        Reply reply = st.handler ? st.handler(seen) : Reply{};
        // Written by hand for the two modes below that send raw bytes, where Beast would set or
        // correct the framing by itself.
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
        switch (reply.mode) {
        case Reply::Mode::hang:
            co_await hang(st);
            co_return;
        case Reply::Mode::drop: {
            beast::error_code ignored;
            // Closes the TCP connection with no answer and no TLS goodbye, so the client sees it
            // break under its request.
            beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
            co_return;
        }
        case Reply::Mode::then_close:
        case Reply::Mode::content_length: {
            http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
            for (const auto& [k, v] : reply.headers) res.insert(k, v);
            res.body() = reply.body;
            // Sets content-length from the body.
            res.prepare_payload();
            auto [wec, wn] = co_await http::async_write(stream, res, tuple_awaitable);
            if (wec) co_return;
            if (reply.mode == Reply::Mode::then_close) {
                beast::error_code ignored;
                // The answer is complete and said nothing about closing, so the client can learn
                // of it from the socket alone.
                beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
                co_return;
            }
            break;
        }
        case Reply::Mode::chunked: {
            http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
            for (const auto& [k, v] : reply.headers) res.insert(k, v);
            res.body() = reply.body;
            res.chunked(true);
            auto [wec, wn] = co_await http::async_write(stream, res, tuple_awaitable);
            if (wec) co_return;
            break;
        }
        case Reply::Mode::close_delimited: {
            // No length is declared; the end of the connection marks the end of the body.
            std::string raw = head + "connection: close\r\n\r\n" + reply.body;
            co_await asio::async_write(stream, asio::buffer(raw), tuple_awaitable);
            // Sends the TLS close notification, which lets the client tell a finished body from
            // one that was cut off.
            co_await stream.async_shutdown(tuple_awaitable);
            char byte;
            co_await stream.async_read_some(asio::buffer(&byte, 1), tuple_awaitable);
            co_return;
        }
        case Reply::Mode::declare_only: {
            // declared_length is independent of the body: a body of "abc" with 100 declared leaves
            // the client waiting for 97 bytes.
            std::string raw = head + "content-length: " + std::to_string(reply.declared_length) + "\r\n\r\n" + reply.body;
            co_await asio::async_write(stream, asio::buffer(raw), tuple_awaitable);
            co_await hang(st);
            co_return;
        }
        }
        // A reply that says "connection: close" ends it once the client has hung up, so the
        // reply is never cut short by our close.
        if (!req.keep_alive() || std::any_of(reply.headers.begin(), reply.headers.end(), [](const auto& h) {
                // Names and values are compared without regard to case, as handlers may write
                // "Connection" or "connection".
                return beast::iequals(h.first, "connection") && beast::iequals(h.second, "close");
            })) {
            char byte;
            co_await stream.async_read_some(asio::buffer(&byte, 1), tuple_awaitable);
            co_return;
        }
    }
}

asio::awaitable<void> accept_loop(TlsServer::State& st, tcp::acceptor acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
        if (ec) co_return;
        // Counted before the handshake, so a client that rejects the certificate still adds one.
        ++st.connections;
        // Runs however serve ends. An exception on one connection is dropped here and does not
        // stop the server.
        asio::co_spawn(st.io, serve(st, std::move(socket)), [&st](std::exception_ptr) { ++st.closed; });
    }
}

}  // namespace

// Everything the coroutines read is set before the thread starts, so those fields need no lock.
TlsServer::TlsServer(const TestPki& pki, Handler handler, std::vector<WsStep> ws_script, int ws_refuse_status)
    : state_(std::make_shared<State>()), connections_(state_->connections) {
    state_->handler = std::move(handler);
    state_->script = std::move(ws_script);
    state_->ws_refuse = ws_refuse_status;
    state_->tls.use_certificate_chain(asio::buffer(pki.server_cert_pem));
    state_->tls.use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
    // Port 0 lets the system pick a free one. The acceptor listens from here on, so a client may
    // connect before the thread has begun to run.
    tcp::acceptor acceptor(state_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    // Moves the acceptor away, which is why the port is read first.
    asio::co_spawn(state_->io, accept_loop(*state_, std::move(acceptor)), asio::detached);
    // The raw pointer stays valid because the destructor joins the thread before the state can go.
    thread_ = std::thread([st = state_.get()] { st->io.run(); });
}

TlsServer::~TlsServer() {
    // Stopping makes run() return without waiting for open connections; join then ensures that no
    // coroutine is running when the state is destroyed.
    state_->io.stop();
    thread_.join();
}

std::string TlsServer::origin(const std::string& host) const { return "https://" + host + ":" + std::to_string(port_); }

int TlsServer::closed() const { return state_->closed.load(); }

// Returns a copy, so the caller can inspect it while the server goes on recording.
std::vector<SeenRequest> TlsServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}
std::vector<std::string> TlsServer::pongs() const {
    std::lock_guard lock(state_->mutex);
    return state_->pongs;
}
std::vector<std::string> TlsServer::ws_received() const {
    std::lock_guard lock(state_->mutex);
    return state_->ws_received;
}

namespace {
// Returns a socket bound to a free loopback port and not yet listening. The caller owns the
// descriptor.
int bound_socket(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    // Zeroed, so the port is 0 and the system picks one; it has to be read back after bind.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}
}  // namespace

SilentListener::SilentListener() {
    fd_ = bound_socket(port_);
    // Listens but never accepts: the kernel completes TCP connects into the backlog, and nothing
    // ever answers on them.
    if (::listen(fd_, 16) != 0) throw std::runtime_error("listen");
}
SilentListener::~SilentListener() { ::close(fd_); }

// The port was just free and its socket is closed again without ever listening, so a connect to it
// is refused at once rather than timing out.
std::uint16_t closed_port() {
    std::uint16_t port = 0;
    ::close(bound_socket(port));
    return port;
}

}  // namespace quoralin::testing

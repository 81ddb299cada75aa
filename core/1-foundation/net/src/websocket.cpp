/*
 * Opens a WebSocket over TLS and exchanges messages on it through coroutines. connect checks the
 * URL and headers, then runs the TCP and TLS connect and the WebSocket handshake under a single
 * connect deadline, and returns a WebSocket only once it is open. From then on the stream has no
 * expiry, and the calls that take a bound set one for their own duration through Bounded. Failures
 * come back as NetError values, apart from close, which reports nothing.
 */
#include <quoralin/net/websocket.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "connection.hpp"

namespace quoralin::client_core::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct WebSocket::Impl {
    // Declared before ws because members are initialised in this order and ws is constructed from
    // this context.
    asio::ssl::context tls;
    websocket::stream<detail::TlsStream> ws;
    beast::flat_buffer buffer;

    Impl(asio::any_io_executor executor, asio::ssl::context context)
        : tls(std::move(context)), ws(executor, tls) {}
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving hands over the pointer only, so the stream and buffer keep their addresses.
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

asio::awaitable<NetResult<WebSocket>> WebSocket::connect(std::string url, std::vector<Header> headers,
                                                         WebSocketOptions options) {
    const auto deadlines = detail::Deadlines::starting_now(options.connect_timeout, std::nullopt);
    auto target = detail::parse_target(url, "wss");
    if (!target) co_return tl::unexpected(target.error());
    // Checked before anything is opened, so a bad header costs no connection.
    for (const auto& h : headers) {
        if (!valid_header_name(h.name)) co_return tl::unexpected(detail::builder_error("invalid header name"));
        if (!valid_header_value(h.value)) co_return tl::unexpected(detail::builder_error("invalid header value"));
    }
    if (options.ca_file.empty()) options.ca_file = std::string(default_ca_file());
    auto tls = detail::make_tls_context(options.ca_file);
    if (!tls) co_return tl::unexpected(tls.error());

    auto impl = std::make_unique<Impl>(co_await asio::this_coro::executor, std::move(*tls));
    if (auto connected = co_await detail::connect_tls(impl->ws.next_layer(), *target, deadlines); !connected)
        co_return tl::unexpected(connected.error());

    // The opening handshake still counts as connecting; after it the connection may idle.
    auto& tcp = beast::get_lowest_layer(impl->ws);
    // connect_tls cleared the expiry, as there is no whole-request deadline here, so it is set
    // again. It is the same time point, not a new allowance: with 10 s given and 4 s spent so far,
    // 6 s remain for the handshake.
    detail::expire_at(tcp, deadlines.connect);
    impl->ws.read_message_max(options.max_message_bytes);
    // async_handshake applies the decorator to the upgrade request it builds, so it must be set
    // first. The headers move into it because the stream keeps it.
    impl->ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
        for (const auto& h : headers) req.insert(h.name, h.value);
    }));
    auto [hec] = co_await impl->ws.async_handshake(target->host_header, target->path, asio::as_tuple(asio::use_awaitable));
    if (hec) {
        if (hec == beast::error::timeout)
            co_return tl::unexpected(NetError{FailureKind::timeout, "network timeout: websocket handshake", true});
        co_return tl::unexpected(NetError{FailureKind::connect, "connection failed: websocket handshake: " + hec.message()});
    }
    // Without this the connect deadline would stay in force and cut off later reads and writes.
    tcp.expires_never();
    co_return WebSocket(std::move(impl));
}

// Gives one of three results: a message, an empty optional when the peer closed with a close
// frame, or an error.
asio::awaitable<NetResult<std::optional<WebSocketMessage>>> WebSocket::read() {
    auto& impl = *impl_;
    // async_read appends to the buffer, so whatever a failed read left behind must go first.
    impl.buffer.clear();
    auto [ec, n] = co_await impl.ws.async_read(impl.buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == websocket::error::closed) co_return std::optional<WebSocketMessage>{};
    if (ec) {
        auto error = detail::transport_error("websocket read", ec);
        // Marks a connection that ended without a close frame, so a caller can tell it from other
        // read failures.
        error.end_of_stream = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
        co_return tl::unexpected(std::move(error));
    }
    // got_text describes the latest message, so it is taken together with the data, which is
    // copied out before the buffer is used again.
    WebSocketMessage message{impl.ws.got_text(), beast::buffers_to_string(impl.buffer.data())};
    impl.buffer.clear();
    co_return std::optional<WebSocketMessage>(std::move(message));
}

// text is taken by value so that it lives in the coroutine frame until the write is done. Beast
// allows one write at a time on a stream, so await this before starting another.
asio::awaitable<NetResult<void>> WebSocket::send_text(std::string text) {
    impl_->ws.text(true);
    auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return tl::unexpected(detail::transport_error("websocket write", ec));
    co_return NetResult<void>{};
}

void WebSocket::on_control_frame(std::function<void()> observer) {
    // Beast invokes the callback for ping, pong and close frames while a read is running, so the
    // observer hears nothing unless read is being awaited.
    impl_->ws.control_callback([observer = std::move(observer)](websocket::frame_type, beast::string_view) { observer(); });
}

namespace {

// Bounds the operations started next on the connection; a bound that passes closes it.
struct Bounded {
    beast::tcp_stream& tcp;
    Bounded(beast::tcp_stream& t, std::chrono::milliseconds bound) : tcp(t) { tcp.expires_after(bound); }
    // Runs on early returns too, so a bound does not carry over to the operations that follow.
    ~Bounded() { tcp.expires_never(); }
};

NetError write_error(const char* what, const boost::system::error_code& ec) {
    if (ec == beast::error::timeout) return NetError{FailureKind::timeout, std::string("network timeout: ") + what};
    return detail::transport_error(what, ec);
}

}  // namespace

asio::awaitable<NetResult<void>> WebSocket::send_text(std::string text, std::chrono::milliseconds bound) {
    Bounded b(beast::get_lowest_layer(impl_->ws), bound);
    impl_->ws.text(true);
    auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return tl::unexpected(write_error("websocket write", ec));
    co_return NetResult<void>{};
}

// Completes once the ping is written and does not wait for the pong, which shows up through
// on_control_frame during a read.
asio::awaitable<NetResult<void>> WebSocket::send_ping(std::chrono::milliseconds bound) {
    Bounded b(beast::get_lowest_layer(impl_->ws), bound);
    auto [ec] = co_await impl_->ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return tl::unexpected(write_error("websocket ping", ec));
    co_return NetResult<void>{};
}

asio::awaitable<NetResult<void>> WebSocket::close_bare(std::chrono::milliseconds bound) {
    // The stream's own timer bounds only the write here: with a read pending, the close then
    // waits for that read to meet the peer's close frame, which a deaf peer never sends. So the
    // bound also drops the connection itself.
    auto& tcp = beast::get_lowest_layer(impl_->ws);
    Bounded b(tcp, bound);
    auto finished = std::make_shared<bool>(false);
    asio::steady_timer guard(co_await asio::this_coro::executor, bound);
    bool gave_up = false;
    // cancel cannot recall a handler that is already queued, so it may run after this coroutine's
    // frame is gone. It shares ownership of finished and tests it before touching gave_up or tcp,
    // which may no longer exist by then.
    guard.async_wait([&tcp, finished, &gave_up](const boost::system::error_code& ec) {
        if (ec || *finished) return;
        gave_up = true;
        tcp.close();
    });
    // close_code::none sends a close frame that carries no status code.
    auto [ec] = co_await impl_->ws.async_close(websocket::close_code::none, asio::as_tuple(asio::use_awaitable));
    *finished = true;
    guard.cancel();
    // Tested before ec because dropping the connection makes async_close fail as well, and that
    // error would hide the timeout.
    if (gave_up) co_return tl::unexpected(NetError{FailureKind::timeout, "network timeout: websocket close"});
    if (ec) co_return tl::unexpected(write_error("websocket close", ec));
    co_return NetResult<void>{};
}

// Sets no bound of its own and discards the outcome; close_bare is the call that limits the wait
// and reports a failure.
asio::awaitable<void> WebSocket::close() {
    auto [ec] = co_await impl_->ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    (void)ec;
}

}  // namespace quoralin::client_core::net

// Beast client side of the test support, kept in one file for build time.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "server_harness.hpp"

namespace quoralin::server::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Stream = beast::ssl_stream<beast::tcp_stream>;

namespace {

// Trusts the given CA file for the peer's chain; the load throws if the file cannot be read. The
// context sits on the heap because it needs its method when constructed, while Impl is
// default-constructed first and filled in afterwards.
std::unique_ptr<asio::ssl::context> make_tls(const std::filesystem::path& ca) {
    auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    tls->load_verify_file(ca.string());
    tls->set_verify_mode(asio::ssl::verify_peer);
    return tls;
}

// Connects and completes a verified TLS handshake for "localhost".
bool open(Stream& stream, std::uint16_t port, std::chrono::milliseconds timeout) {
    beast::error_code ec;
    auto& tcp_layer = beast::get_lowest_layer(stream);
    tcp_layer.expires_after(timeout);
    tcp_layer.socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return false;
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    stream.set_verify_callback(asio::ssl::host_name_verification("localhost"));
    stream.handshake(asio::ssl::stream_base::client, ec);
    return !ec;
}

}  // namespace

// Keeps one TLS connection across calls. Between calls a non-null stream means its handshake
// succeeded. The stream uses ioc and tls, so it is declared after them and destroyed first.
struct Connection::Impl {
    asio::io_context ioc;
    std::unique_ptr<asio::ssl::context> tls;
    std::unique_ptr<Stream> stream;
    std::uint16_t port;
    beast::flat_buffer buffer;

    bool ensure(std::chrono::milliseconds timeout) {
        if (stream) return true;
        stream = std::make_unique<Stream>(ioc, *tls);
        if (open(*stream, port, timeout)) return true;
        // A half-open stream is dropped, so the next call connects from scratch.
        stream.reset();
        return false;
    }

    // Async reads with a deadline, so a stalled server makes the call time out.
    Reply read(std::chrono::milliseconds timeout) {
        Reply out;
        http::response_parser<http::string_body> parser;
        // Beast's default limit for a response body is 8 MB, too small for the 24 MiB blobs the
        // tests fetch.
        parser.body_limit(64 * 1024 * 1024);
        beast::get_lowest_layer(*stream).expires_after(timeout);
        beast::error_code ec;
        // The handler and the read refer to locals of this function; that holds because run()
        // below returns only once the read has finished.
        http::async_read(*stream, buffer, parser, [&](beast::error_code e, std::size_t) { ec = e; });
        // A finished run() leaves the context stopped. Without restart() the next run() would
        // return at once, before anything was read.
        ioc.restart();
        ioc.run();
        if (ec) {
            stream.reset();
            // Leftover bytes belong to the dead connection and would corrupt the first reply on
            // the next one.
            buffer.clear();
            return out;
        }
        out.status = static_cast<int>(parser.get().result_int());
        out.body = parser.get().body();
        // A reply that ends the connection makes the next call reconnect. An interim "100
        // Continue" leaves it open, so the body can follow on the same stream.
        if (!parser.get().keep_alive()) stream.reset();
        return out;
    }
};

Connection::Connection(std::uint16_t port, const std::filesystem::path& ca) : impl_(std::make_unique<Impl>()) {
    impl_->tls = make_tls(ca);
    impl_->port = port;
}

Connection::~Connection() = default;

Reply Connection::send(const std::string& method, const std::string& target, const std::string& body,
                       const std::string& token, std::chrono::milliseconds timeout) {
    if (!impl_->ensure(timeout)) return {};
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "localhost");
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    if (!body.empty() || method == "POST" || method == "PUT") {
        req.set(http::field::content_type, "application/json");
        req.body() = body;
    }
    req.keep_alive(true);
    // Derives Content-Length from the body, so it must come after the body is set.
    req.prepare_payload();
    beast::get_lowest_layer(*impl_->stream).expires_after(timeout);
    beast::error_code ec;
    http::write(*impl_->stream, req, ec);
    // A refused oversized body may end the write early; the answer can still be waiting.
    return impl_->read(timeout);
}

// Sends the bytes exactly as given, which lets a test send headers alone and the body in a second
// call. Unlike send, it reads no answer after a failed write.
Reply Connection::send_raw(const std::string& bytes, std::chrono::milliseconds timeout) {
    if (!impl_->ensure(timeout)) return {};
    beast::error_code ec;
    asio::write(*impl_->stream, asio::buffer(bytes), ec);
    if (ec) {
        impl_->stream.reset();
        return {};
    }
    return impl_->read(timeout);
}

struct WsClient::Impl {
    asio::io_context ioc;
    std::unique_ptr<asio::ssl::context> tls;
    std::uint16_t port;
    std::unique_ptr<websocket::stream<Stream>> ws;
    // Set only when a read ends in a completed WebSocket close; a timeout or a dropped socket
    // leaves it false.
    bool closed = false;
};

WsClient::WsClient(std::uint16_t port, const std::filesystem::path& ca) : impl_(std::make_unique<Impl>()) {
    impl_->tls = make_tls(ca);
    impl_->port = port;
}

WsClient::~WsClient() = default;

bool WsClient::connect(const std::string& token) {
    impl_->ws = std::make_unique<websocket::stream<Stream>>(impl_->ioc, *impl_->tls);
    if (!open(impl_->ws->next_layer(), impl_->port, 3000ms)) return false;
    // The decorator edits the upgrade request, so it is installed before the handshake. It holds
    // its own copy of the token because the stream keeps it.
    impl_->ws->set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
        req.set(http::field::authorization, "Bearer " + token);
    }));
    beast::error_code ec;
    impl_->ws->handshake("localhost", "/v2/ws", ec);
    if (ec) return false;
    // Clears the deadline set by open, which would otherwise end later reads about three seconds
    // after connecting.
    beast::get_lowest_layer(*impl_->ws).expires_never();
    return true;
}

// Runs a read and a timer against each other on one context and returns when both handlers have
// run. If nothing comes in 300 ms, the timer cancels the read, which then ends with an error and
// gives nullopt.
std::optional<std::string> WsClient::read_text(std::chrono::milliseconds timeout) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    bool done = false;
    asio::steady_timer timer(impl_->ioc, timeout);
    impl_->ws->async_read(buffer, [&](beast::error_code e, std::size_t) {
        ec = e;
        done = true;
        timer.cancel();
    });
    timer.async_wait([&](beast::error_code e) {
        // The done test covers a timer that had already expired when the read completed: its
        // handler still runs without an error and must not cancel anything.
        if (!e && !done) beast::get_lowest_layer(*impl_->ws).cancel();
    });
    impl_->ioc.restart();
    impl_->ioc.run();
    if (ec == websocket::error::closed) impl_->closed = true;
    // A binary message is not text either and also gives nullopt.
    if (ec || !impl_->ws->got_text()) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
}

bool WsClient::closed_by_server() const { return impl_->closed; }

// True means the frame was written, not that the server accepted it; a refusal shows up in a later
// read_text.
bool WsClient::send_text(const std::string& text) {
    beast::error_code ec;
    impl_->ws->text(true);
    impl_->ws->write(asio::buffer(text), ec);
    return !ec;
}

}  // namespace quoralin::server::test

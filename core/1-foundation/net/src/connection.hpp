#pragma once
// Shared by the HTTP and WebSocket clients: URL targets, the TLS context and connecting with
// deadlines. Only the net sources include this (it pulls in Beast and OpenSSL).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <quoralin/net/http.hpp>

namespace quoralin::client_core::net::detail {

using Clock = std::chrono::steady_clock;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

struct Target {
    std::string host;         // for SNI, verification and name lookup (no brackets)
    std::string port;         // decimal
    std::string host_header;  // as written in the URL, with a port when one was given
    std::string path;         // origin-form request target: path and query
    bool host_is_ip = false;
};

// `scheme` is the only scheme accepted ("https" or "wss").
NetResult<Target> parse_target(std::string_view url, std::string_view scheme);

// A client TLS context: system trust store (SSL_CERT_FILE/SSL_CERT_DIR honoured), the extra CA
// file when given, peer verification on, TLS 1.2 or later.
NetResult<boost::asio::ssl::context> make_tls_context(const std::string& ca_file);

struct Deadlines {
    std::optional<Clock::time_point> connect;
    std::optional<Clock::time_point> whole;

    static Deadlines starting_now(std::optional<std::chrono::milliseconds> connect_timeout,
                                  std::optional<std::chrono::milliseconds> whole_timeout);
    std::optional<Clock::time_point> connect_phase() const;
};

// Resolves, connects and completes the TLS handshake with SNI and host-name verification.
// On return the stream's expiry is set to the whole-request deadline (or cleared).
boost::asio::awaitable<NetResult<void>> connect_tls(TlsStream& stream, const Target& target,
                                                    const Deadlines& deadlines);

// Sets the stream's expiry to `deadline`, or clears it.
void expire_at(boost::beast::tcp_stream& stream, std::optional<Clock::time_point> deadline);

NetError builder_error(std::string what);
NetError transport_error(std::string_view what, const boost::system::error_code& ec);

}  // namespace quoralin::client_core::net::detail

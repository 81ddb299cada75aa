#pragma once
// WebSocket client over TLS: custom handshake headers, text and binary messages. Pings are
// answered with pongs carrying the same payload while a read is pending.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quoralin/net/http.hpp>

namespace quoralin::client_core::net {

struct WebSocketOptions {
    // Bounds name lookup, TCP, TLS and the opening handshake together.
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::uint64_t max_message_bytes = 1024 * 1024;
    std::string ca_file;  // as ClientOptions::ca_file
};

struct WebSocketMessage {
    bool text = false;
    std::string payload;
};

class WebSocket {
public:
    // `url` is a wss URL; `headers` are added to the opening request (values validated first).
    static boost::asio::awaitable<NetResult<WebSocket>> connect(std::string url, std::vector<Header> headers,
                                                                WebSocketOptions options = {});

    // The next data message; nullopt once the peer closed the connection cleanly. A connection
    // that ends without a close is an error whose end_of_stream is set.
    boost::asio::awaitable<NetResult<std::optional<WebSocketMessage>>> read();
    boost::asio::awaitable<NetResult<void>> send_text(std::string text);
    boost::asio::awaitable<void> close();

    // Called for every ping, pong and close frame a read meets.
    void on_control_frame(std::function<void()> observer);
    // Bounded forms: past the bound the connection is given up (timeout error). One send at a
    // time, beside at most one read.
    boost::asio::awaitable<NetResult<void>> send_text(std::string text, std::chrono::milliseconds bound);
    boost::asio::awaitable<NetResult<void>> send_ping(std::chrono::milliseconds bound);
    // A close frame without a code or reason.
    boost::asio::awaitable<NetResult<void>> close_bare(std::chrono::milliseconds bound);

    WebSocket(WebSocket&&) noexcept;
    WebSocket& operator=(WebSocket&&) noexcept;
    ~WebSocket();

    struct Impl;

private:
    explicit WebSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quoralin::client_core::net

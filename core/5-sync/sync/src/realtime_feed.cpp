// The change feed: one WebSocket to /v2/ws whose text frames wake the sync loop.
#include <algorithm>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <quoralin/net/websocket.hpp>

#include "sync_parts.hpp"

namespace quoralin::client_core::inline sync {

namespace asio = boost::asio;

namespace {

std::string feed_url(std::string origin) {
    static constexpr std::string_view from = "https://", to = "wss://";
    for (std::size_t at = origin.find(from); at != std::string::npos; at = origin.find(from, at + to.size()))
        origin.replace(at, from.size(), to);
    return origin + "/v2/ws";
}

bool usable_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != 0x09) || u == 0x7F;
    });
}

}  // namespace

asio::awaitable<void> run_realtime_channel(std::string origin, std::string ca_file, std::string access_token,
                                           std::shared_ptr<SyncControl> control, std::chrono::milliseconds reconnect) {
    const std::string url = feed_url(std::move(origin));
    const std::string authorization = "Bearer " + access_token;
    // A token that cannot travel in a header never will: the loop carries on with its timers.
    if (!usable_header_value(authorization)) co_return;

    net::WebSocketOptions options;
    options.ca_file = std::move(ca_file);
    // A handshake that never answers would otherwise hold the feed down for good.
    options.connect_timeout = std::chrono::seconds(15);

    std::vector<net::Header> headers;
    headers.push_back(net::Header{"authorization", authorization, true});
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        if (url.rfind("wss://", 0) == 0) {
            auto socket = co_await net::WebSocket::connect(url, headers, options);
            if (socket) {
                for (;;) {
                    auto message = co_await socket->read();
                    if (!message || !*message) break;
                    if ((*message)->text) control->wake();
                }
            }
        }
        pause.expires_after(reconnect);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace quoralin::client_core::inline sync

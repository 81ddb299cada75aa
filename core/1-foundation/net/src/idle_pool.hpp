#pragma once
// Open HTTPS connections kept between requests to the same host and port, so a run of requests
// pays for one TLS handshake. Only the net sources include this.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

#include "connection.hpp"

namespace quoralin::client_core::net::detail {

// A kept connection. One kept by a blocking call brings the io_context it lives on.
struct IdleConnection {
    std::unique_ptr<boost::asio::io_context> io;  // first: outlives the stream
    std::unique_ptr<TlsStream> stream;
};

class IdlePool {
public:
    // Below the server's own idle limit, so a kept connection is not closed under a request.
    static constexpr std::chrono::seconds kIdleLimit{20};
    static constexpr std::size_t kMaxKept = 8;

    // The most recently kept connection for `key` that is still open and quiet; any that the
    // server closed, that have data nobody asked for, or that waited too long are dropped.
    std::optional<IdleConnection> take(const std::string& key);
    void put(std::string key, IdleConnection connection);
    void clear();

private:
    struct Entry {
        std::string key;
        IdleConnection connection;
        Clock::time_point since;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The coroutine calls' connections live on the caller's io_context, so they are kept in a
// service of that context and go when it shuts down, whatever clients still exist.
class AsyncIdlePools : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;
    explicit AsyncIdlePools(boost::asio::execution_context& context) : service(context) {}
    IdlePool pool;

private:
    void shutdown() override { pool.clear(); }
};

}  // namespace quoralin::client_core::net::detail

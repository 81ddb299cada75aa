#pragma once
// The account server: HTTPS routes and the WebSocket change feed on one thread pool.
#include <cstdint>
#include <memory>

#include "context.hpp"

namespace quoralin::server {

class Server {
public:
    explicit Server(Config config);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds (port 0 picks a free one) and starts the pool; throws when it cannot.
    void start();
    std::uint16_t port() const;
    void stop();
    // Blocks until stop() is called from elsewhere or a signal ends the process.
    void wait();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quoralin::server

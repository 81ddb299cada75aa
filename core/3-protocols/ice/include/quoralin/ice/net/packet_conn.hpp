#pragma once
// The packet-connection interface shared by UDP sockets, simulated sockets, relayed connections
// and the agent's own connection over the selected pair.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <quoralin/ice/net/addr.hpp>
#include <quoralin/ice/net/error.hpp>
#include <quoralin/ice/rt/task.hpp>

namespace quoralin::ice::net {

struct RecvFrom {
    std::size_t n = 0;
    SocketAddr from;
};

class PacketConn {
public:
    virtual ~PacketConn() = default;

    virtual rt::Task<Result<void>> connect(SocketAddr addr);
    // The buffers must stay alive until the returned task has finished.
    virtual rt::Task<Result<std::size_t>> recv(std::span<std::uint8_t> buf);
    virtual rt::Task<Result<RecvFrom>> recv_from(std::span<std::uint8_t> buf) = 0;
    virtual rt::Task<Result<std::size_t>> send(std::span<const std::uint8_t> bytes);
    virtual rt::Task<Result<std::size_t>> send_to(std::span<const std::uint8_t> bytes, SocketAddr to) = 0;
    virtual Result<SocketAddr> local_addr() const = 0;
    virtual std::optional<SocketAddr> remote_addr() const { return std::nullopt; }
    // Ends pending reads with an error and releases the socket.
    virtual rt::Task<Result<void>> close() = 0;
};

}  // namespace quoralin::ice::net

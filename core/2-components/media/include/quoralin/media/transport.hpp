#pragma once
// What the peer connection runs on. A datagram transport carries DTLS, SRTP and SRTCP to
// the peer; an ICE transport finds one (for a call, over the ICE agent; in tests, a UDP
// socket pair) and reports its local candidates and its connection states on the way.
// Everything runs on the peer connection's single-threaded executor.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <quoralin/common/result.hpp>

namespace quoralin::media {

class DatagramTransport {
public:
    virtual ~DatagramTransport() = default;
    // Waits for the next datagram and copies it into `buffer`; fails once closed.
    virtual boost::asio::awaitable<Result<std::size_t>> receive(std::span<std::uint8_t> buffer) = 0;
    // Sends one datagram (or drops it, as UDP may); fails once closed.
    virtual boost::asio::awaitable<Status> send(std::span<const std::uint8_t> datagram) = 0;
    // Ends every wait in receive; idempotent.
    virtual void close() = 0;
};

enum class IceConnectionState { new_, checking, connected, completed, failed, disconnected, closed };

enum class IceRole { controlling, controlled };

struct IceCredentials {
    std::string ufrag;
    std::string pwd;
};

// One ICE server of the call configuration, as the account server gave it.
struct IceServer {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
};

class IceTransport {
public:
    virtual ~IceTransport() = default;

    virtual boost::asio::awaitable<Result<IceCredentials>> local_credentials() = 0;

    // Local candidates as candidate-attribute values (without "candidate:"), then one empty
    // optional when gathering has ended.
    using CandidateSink = std::function<void(std::optional<std::string>)>;
    // Starts gathering; candidates reach the sink from the executor as they are found.
    virtual boost::asio::awaitable<Status> gather(CandidateSink sink) = 0;
    // The candidates gathered so far, for a session description written later.
    virtual std::vector<std::string> local_candidates() const = 0;

    // A remote candidate-attribute value (without "candidate:").
    virtual boost::asio::awaitable<Status> add_remote_candidate(std::string candidate) = 0;

    using StateSink = std::function<void(IceConnectionState)>;
    virtual void on_state_change(StateSink sink) = 0;

    // Runs the checks in `role` against the peer's credentials and yields the connection
    // once a pair is selected. Closing the transport releases a waiting start with an error.
    virtual boost::asio::awaitable<Result<std::shared_ptr<DatagramTransport>>> start(IceRole role,
                                                                                     IceCredentials remote) = 0;

    // Closes everything; the peer connection bounds how long it waits for this.
    virtual boost::asio::awaitable<void> close() = 0;
};

// Makes the ICE transport of one peer connection from the configuration's servers.
using IceTransportFactory =
    std::function<Result<std::shared_ptr<IceTransport>>(boost::asio::any_io_executor, const std::vector<IceServer>&)>;

}  // namespace quoralin::media

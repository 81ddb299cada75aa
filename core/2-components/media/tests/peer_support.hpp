#pragma once
// Two peer connections in one process on one io_context, and the small fakes the tests need.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quoralin/media/peer_connection.hpp"
#include "quoralin/media/udp_transport.hpp"

namespace quoralin::media::test {

namespace asio = boost::asio;

// Runs the context until `done` holds, or until `limit` of real time has passed (a bound
// for a broken build, not a measure of speed).
bool run_until(asio::io_context& io, const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs one coroutine on the context to its end and returns its value.
template <typename T>
T run_task(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        out.emplace(std::move(value));
    });
    if (!run_until(io, [&] { return out.has_value(); })) throw std::runtime_error("task did not finish");
    return std::move(*out);
}

MediaEngine default_engine();
std::shared_ptr<TrackLocalStaticSample> opus_track();

// What a peer connection reported through its handlers.
struct Observed {
    std::vector<PeerConnectionState> states;
    std::vector<std::optional<IceCandidate>> candidates;
    std::vector<std::shared_ptr<RemoteTrack>> tracks;
    bool reached(PeerConnectionState s) const;
};

void observe(PeerConnection& pc, std::shared_ptr<Observed> into);

struct Peer {
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<TrackLocalStaticSample> track;
    std::shared_ptr<RtpSender> sender;
    std::shared_ptr<Observed> seen = std::make_shared<Observed>();
};

// A (the caller) and B (the callee) over a loopback UDP pair, each with an Opus track.
struct PeerPair {
    // `wrap` may put something between a side (A first) and its socket.
    using Wrap = std::function<std::shared_ptr<DatagramTransport>(std::shared_ptr<DatagramTransport>, bool a)>;
    explicit PeerPair(asio::io_context& io, Configuration configuration = {}, ReportSettings reports = {}, Wrap wrap = {});

    // Offer from A, answer from B, in memory. `edit_offer` and `edit_answer` may change the
    // texts on the way.
    Status negotiate(const std::function<void(std::string&)>& edit_offer = {},
                     const std::function<void(std::string&)>& edit_answer = {});

    asio::io_context& io;
    std::shared_ptr<DatagramTransport> a_link;
    std::shared_ptr<DatagramTransport> b_link;
    Peer a;
    Peer b;
};

// An ICE transport that records what the connection asks of it and gathers the candidates
// it is given; its start never finds a pair unless `connection` is set.
struct RecordingIce : IceTransport {
    explicit RecordingIce(asio::any_io_executor executor) : wait(executor) {}

    asio::awaitable<Result<IceCredentials>> local_credentials() override;
    asio::awaitable<Status> gather(CandidateSink sink) override;
    std::vector<std::string> local_candidates() const override { return gathered; }
    asio::awaitable<Status> add_remote_candidate(std::string candidate) override;
    void on_state_change(StateSink sink) override { state_sink = std::move(sink); }
    asio::awaitable<Result<std::shared_ptr<DatagramTransport>>> start(IceRole role, IceCredentials remote) override;
    asio::awaitable<void> close() override;

    std::vector<std::string> to_gather;
    std::vector<std::string> gathered;
    std::vector<std::string> remote_candidates;
    std::optional<IceRole> started_as;
    IceCredentials remote;
    bool closed = false;
    // Close that never completes, like an agent stuck on a gone peer.
    bool close_hangs = false;
    StateSink state_sink;
    asio::steady_timer wait;
};

// Open descriptors of this process.
std::size_t open_descriptors();

}  // namespace quoralin::media::test

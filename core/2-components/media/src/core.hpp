/*
 * Gathers what one peer connection knows into a single PeerCore, with a small struct beside it for
 * the outgoing track and another for the incoming one. The negotiation and transport methods work
 * on the same public fields, so what one group stores the other sees directly. Those flags, enums
 * and optionals are plain members with no lock around them, so two threads must not touch them at
 * once. The core holds its sender through a shared pointer and the sender points back weakly,
 * which keeps the pair from owning each other in a cycle.
 */
#pragma once
// The state behind a peer connection and its tracks, shared by the negotiation code
// (peer_connection.cpp), the transport tasks (connection.cpp) and the tracks (tracks.cpp).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "async_queue.hpp"
#include "quoralin/media/dtls.hpp"
#include "quoralin/media/peer_connection.hpp"
#include "quoralin/media/rtcp.hpp"
#include "quoralin/media/rtp.hpp"
#include "quoralin/media/sdp.hpp"
#include "quoralin/media/srtp.hpp"

namespace quoralin::media::detail {

namespace asio = boost::asio;

// Raw compound RTCP and what it parsed into.
struct RtcpArrival {
    std::vector<std::uint8_t> bytes;
    std::vector<RtcpPacket> packets;
};

struct SenderState {
    SenderState(asio::any_io_executor executor, std::shared_ptr<TrackLocalStaticSample> t, std::uint32_t ssrc);

    std::shared_ptr<TrackLocalStaticSample> track;
    std::uint32_t ssrc;
    // Weak because PeerCore::sender owns this object; it has to be locked and checked before use,
    // since the core may already be gone.
    std::weak_ptr<PeerCore> core;
    AsyncQueue<RtcpArrival> rtcp;
    // Made once the payload type is negotiated.
    std::optional<Packetizer> packetizer;
    // Unsigned 32-bit counts, so they wrap to 0 after 4,294,967,295 instead of overflowing.
    std::uint32_t packets_sent = 0;
    std::uint32_t octets_sent = 0;
    std::uint32_t last_timestamp = 0;
    std::chrono::steady_clock::time_point last_sent_at{};
};

// The queue is bounded at construction: 64 packets of 20 ms hold 1.28 s of audio.
struct RemoteTrackState {
    RemoteTrackState(asio::any_io_executor executor, RtpCodecParameters c, std::uint32_t s, std::string i, std::string si)
        : codec(std::move(c)), ssrc(s), id(std::move(i)), stream_id(std::move(si)), packets(executor, kCapacity) {}
    // About a second of 20 ms packets; a reader that falls further behind loses the newest.
    static constexpr std::size_t kCapacity = 64;

    RtpCodecParameters codec;
    std::uint32_t ssrc;
    std::string id;
    std::string stream_id;
    AsyncQueue<RtpPacket> packets;
};

enum class Signaling { stable, have_local_offer, have_remote_offer };
// DTLS progress as the core tracks it, apart from the ICE state and the overall
// PeerConnectionState, which have fields of their own.
enum class DtlsPhase { new_, connecting, connected, failed, closed };

// Has to be owned by a std::shared_ptr before shared_from_this is called; in the constructor that
// call would throw.
class PeerCore : public std::enable_shared_from_this<PeerCore> {
public:
    PeerCore(asio::any_io_executor executor, Configuration configuration, MediaEngine engine, ReportSettings reports,
             std::shared_ptr<IceTransport> ice, std::shared_ptr<const DtlsCertificate> certificate);

    // Negotiation (peer_connection.cpp).
    asio::awaitable<Result<SessionDescription>> create_offer();
    asio::awaitable<Result<SessionDescription>> create_answer();
    // The description is taken by value, so it lives in the coroutine frame and survives a
    // suspension.
    asio::awaitable<Status> set_local(SessionDescription description);
    asio::awaitable<Status> set_remote(SessionDescription description);
    asio::awaitable<Status> add_candidate(IceCandidateInit candidate);
    std::optional<SessionDescription> local_description() const;

    // Transport (connection.cpp).
    void start_transports();
    // Both parameters are references, which a coroutine does not copy, so the sender and the
    // sample must stay alive until the awaitable finishes.
    asio::awaitable<Status> write_sample(SenderState& sender, const Sample& sample);
    asio::awaitable<Status> close();
    void update_state();

    asio::any_io_executor executor;
    Configuration configuration;
    MediaEngine engine;
    ReportSettings reports;
    std::shared_ptr<IceTransport> ice;
    std::shared_ptr<const DtlsCertificate> certificate;

    std::shared_ptr<EventDispatcher<std::optional<IceCandidate>>> candidate_events;
    std::shared_ptr<EventDispatcher<PeerConnectionState>> state_events;
    std::shared_ptr<EventDispatcher<std::shared_ptr<RemoteTrack>>> track_events;

    std::shared_ptr<SenderState> sender;

    // Negotiation state.
    Signaling signaling = Signaling::stable;
    // Has no default, like receiver_ssrc below, so the constructor must give both a value.
    std::uint64_t session_id;
    std::uint64_t session_version = 1;
    std::string cname;
    // Each side's description is kept in two types, this one and the sdp:: one below; both start
    // empty.
    std::optional<SessionDescription> local_text;
    std::optional<SessionDescription> remote_text;
    std::optional<sdp::SessionDescription> local;
    std::optional<sdp::SessionDescription> remote;
    bool offerer = false;
    bool gathering_started = false;
    bool gathering_done = false;

    // Transport state.
    bool transports_started = false;
    bool closed = false;
    IceConnectionState ice_state = IceConnectionState::new_;
    DtlsPhase dtls_phase = DtlsPhase::new_;
    PeerConnectionState state = PeerConnectionState::new_;
    std::string failure;
    std::shared_ptr<DatagramTransport> connection;
    // The endpoint does no I/O itself, so datagrams it queues stay there until taken and sent.
    std::unique_ptr<DtlsEndpoint> dtls;
    std::unique_ptr<SrtpSession> srtp;
    asio::steady_timer dtls_timer;
    asio::steady_timer report_timer;
    std::shared_ptr<RemoteTrackState> remote_track;
    std::optional<ReceptionStats> reception;
    // The SSRC this side reports from when it sends nothing.
    std::uint32_t receiver_ssrc;

private:
    // The tasks hold `self` so the core outlives them.
    asio::awaitable<void> run_transport(std::shared_ptr<PeerCore> self);
    asio::awaitable<void> read_loop(std::shared_ptr<PeerCore> self);
    asio::awaitable<void> dtls_timer_loop(std::shared_ptr<PeerCore> self);
    asio::awaitable<void> report_loop(std::shared_ptr<PeerCore> self);
    asio::awaitable<void> flush_dtls();
    void after_dtls_event();
    // The span borrows the packet bytes, so anything kept after the call has to be copied.
    void handle_rtp(std::span<const std::uint8_t> packet);
    void handle_rtcp(std::span<const std::uint8_t> packet);
    asio::awaitable<void> send_report();
    void fail_with(std::string why);
};

}  // namespace quoralin::media::detail

#pragma once
// The peer connection of one call: one audio line negotiated by offer and answer, an ICE
// transport underneath, DTLS 1.2 with the peer's fingerprint checked, SRTP keyed from DTLS,
// RTP and minimal RTCP reports. Every operation and handler runs on the executor it was
// made with, which must be single-threaded. NACK and congestion feedback are not offered.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <quoralin/media/track.hpp>
#include <quoralin/media/transport.hpp>
#include <quoralin/common/result.hpp>

namespace quoralin::media {

enum class PeerConnectionState { new_, connecting, connected, disconnected, failed, closed };
// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view to_string(PeerConnectionState state);

enum class SdpType { offer, answer };

struct SessionDescription {
    SdpType type = SdpType::offer;
    std::string sdp;

    // The description of SDP text from the peer; fails when the text does not read.
    static Result<SessionDescription> offer(std::string sdp);
    static Result<SessionDescription> answer(std::string sdp);
};

// A candidate as it travels by trickle.
struct IceCandidateInit {
    std::string candidate;  // "candidate:..." (the prefix may be missing)
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
    std::optional<std::string> username_fragment;
};

// A local candidate the ICE transport gathered.
struct IceCandidate {
    std::string attribute;  // the candidate-attribute value
    std::string sdp_mid;
    std::uint16_t sdp_mline_index = 0;

    // "candidate:" followed by the attribute, with the audio line's mid and index.
    IceCandidateInit to_init() const;
};

class MediaEngine {
public:
    // Opus 48000/2 "minptime=10;useinbandfec=1" as 111, then G.722 (9), PCMU (0) and PCMA (8),
    // which are offered but never sent.
    Status register_default_codecs();
    // Fails for a payload type that is already taken.
    Status register_codec(RtpCodecParameters codec);
    const std::vector<RtpCodecParameters>& audio_codecs() const { return codecs_; }

private:
    std::vector<RtpCodecParameters> codecs_;
};

// The RTCP the connection produces besides forwarding what arrives.
struct ReportSettings {
    bool sender_reports = false;
    bool receiver_reports = false;
    // Mean time between reports; each wait is drawn from half to one and a half of it.
    std::chrono::milliseconds interval{5000};
};

class InterceptorRegistry {
public:
    // Sender and receiver reports; negative acknowledgements and congestion-control
    // feedback are not part of this layer.
    Status register_default_interceptors(const MediaEngine& engine);
    ReportSettings& reports() { return reports_; }
    const ReportSettings& reports() const { return reports_; }

private:
    ReportSettings reports_;
};

struct Configuration {
    std::vector<IceServer> ice_servers;
    // From the start of DTLS to a connected handshake.
    std::chrono::milliseconds dtls_handshake_timeout{20000};
    // A lost handshake flight is sent again after this, then after twice as long each time.
    std::chrono::milliseconds dtls_first_retransmit{1000};
    // How long close waits for the ICE transport to let go.
    std::chrono::milliseconds close_bound{2000};
};

class PeerConnection;

class Api {
public:
    Api(MediaEngine engine, InterceptorRegistry interceptors, IceTransportFactory ice_factory);

    // Makes the ICE transport through the factory (which checks the servers) and a fresh
    // DTLS certificate.
    Result<std::shared_ptr<PeerConnection>> new_peer_connection(boost::asio::any_io_executor executor,
                                                               Configuration configuration) const;

private:
    MediaEngine engine_;
    InterceptorRegistry interceptors_;
    IceTransportFactory ice_factory_;
};

namespace detail {
class PeerCore;
}

class PeerConnection {
public:
    using IceCandidateHandler = std::function<boost::asio::awaitable<void>(std::optional<IceCandidate>)>;
    using StateHandler = std::function<boost::asio::awaitable<void>(PeerConnectionState)>;
    using TrackHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<RemoteTrack>)>;

    static Result<std::shared_ptr<PeerConnection>> create(boost::asio::any_io_executor executor, Configuration configuration,
                                                          MediaEngine engine, ReportSettings reports,
                                                          std::shared_ptr<IceTransport> ice);
    ~PeerConnection();

    // One local track per connection; its sender gets a random SSRC.
    Result<std::shared_ptr<RtpSender>> add_track(std::shared_ptr<TrackLocalStaticSample> track);

    boost::asio::awaitable<Result<SessionDescription>> create_offer();
    boost::asio::awaitable<Result<SessionDescription>> create_answer();
    // Setting the first local description starts gathering; once both descriptions are set
    // the transports start.
    boost::asio::awaitable<Status> set_local_description(SessionDescription description);
    boost::asio::awaitable<Status> set_remote_description(SessionDescription description);
    boost::asio::awaitable<Status> add_ice_candidate(IceCandidateInit candidate);

    // Each handler is called once per event, in order per kind, and its coroutine is run to
    // its end before the next event of that kind. Close releases the handlers once the
    // events already queued have been delivered.
    void on_ice_candidate(IceCandidateHandler handler);
    void on_peer_connection_state_change(StateHandler handler);
    void on_track(TrackHandler handler);

    PeerConnectionState connection_state() const;
    // The local description with the candidates gathered so far.
    std::optional<SessionDescription> local_description() const;
    std::optional<SessionDescription> remote_description() const;
    // Why the connection failed, for diagnostics; empty while it has not.
    std::string failure() const;

    // Sends close_notify, closes the ICE transport (waiting at most the configured bound),
    // ends every read of the tracks and reports closed. Never fails; a second call does
    // nothing.
    boost::asio::awaitable<Status> close();

private:
    explicit PeerConnection(std::shared_ptr<detail::PeerCore> core);
    std::shared_ptr<detail::PeerCore> core_;
};

}  // namespace quoralin::media

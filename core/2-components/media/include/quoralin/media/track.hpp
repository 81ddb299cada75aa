#pragma once
// Media tracks of a peer connection: the local track that encoded samples are written to,
// the sender it is bound to (whose incoming RTCP can be read), and the remote track whose RTP
// packets are read. All of them are used on the peer connection's executor.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quoralin/media/rtcp.hpp>
#include <quoralin/media/rtp.hpp>
#include <quoralin/common/result.hpp>

namespace quoralin::media {

struct RtcpFeedback {
    std::string type;
    std::string parameter;
};

struct RtpCodecCapability {
    std::string mime_type;  // "audio/opus"
    std::uint32_t clock_rate = 0;
    std::uint16_t channels = 0;
    std::string sdp_fmtp_line;
    std::vector<RtcpFeedback> rtcp_feedback;
};

struct RtpCodecParameters {
    RtpCodecCapability capability;
    std::uint8_t payload_type = 0;
};

namespace detail {
struct SenderState;
struct RemoteTrackState;
}  // namespace detail

// A track fed with whole encoded samples; each becomes one RTP packet.
class TrackLocalStaticSample {
public:
    TrackLocalStaticSample(RtpCodecCapability codec, std::string id, std::string stream_id);

    // Sends the sample once the connection is up (and drops it quietly before); fails once
    // the track can no longer send (its peer connection closed, or DTLS ended).
    boost::asio::awaitable<Status> write_sample(Sample sample);

    const RtpCodecCapability& codec() const { return codec_; }
    const std::string& id() const { return id_; }
    const std::string& stream_id() const { return stream_id_; }

private:
    friend class PeerConnection;
    RtpCodecCapability codec_;
    std::string id_;
    std::string stream_id_;
    std::weak_ptr<detail::SenderState> sender_;
    bool bound_ = false;
};

class RtpSender {
public:
    explicit RtpSender(std::shared_ptr<detail::SenderState> state) : state_(std::move(state)) {}

    // The next compound RTCP packet that arrived: its bytes go into `buffer` (cut to fit) and
    // its parsed packets are returned. Fails once the peer connection is closed.
    boost::asio::awaitable<Result<std::vector<RtcpPacket>>> read_rtcp(std::span<std::uint8_t> buffer);

    std::uint32_t ssrc() const;
    std::shared_ptr<TrackLocalStaticSample> track() const;

private:
    std::shared_ptr<detail::SenderState> state_;
};

class RemoteTrack {
public:
    explicit RemoteTrack(std::shared_ptr<detail::RemoteTrackState> state) : state_(std::move(state)) {}

    // The next packet in arrival order; fails once the peer connection is closed.
    boost::asio::awaitable<Result<RtpPacket>> read_rtp();

    const RtpCodecParameters& codec() const;
    std::uint32_t ssrc() const;
    const std::string& id() const;
    const std::string& stream_id() const;

private:
    std::shared_ptr<detail::RemoteTrackState> state_;
};

}  // namespace quoralin::media

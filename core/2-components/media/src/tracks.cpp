/*
 * Connects the track and sender objects an application holds to the shared state of a peer
 * connection. Samples go from a local track through its sender to the connection core, while RTCP
 * reports and remote RTP packets are awaited from queues. A queue that yields nothing means its
 * side is closed.
 */
#include <algorithm>
#include <cstring>

#include "core.hpp"

namespace quoralin::media {

namespace asio = boost::asio;

namespace detail {

SenderState::SenderState(asio::any_io_executor executor, std::shared_ptr<TrackLocalStaticSample> t, std::uint32_t s)
    // A few seconds of reports; a reader that does not keep up loses the newest.
    : track(std::move(t)), ssrc(s), rtcp(executor, 16) {}

}  // namespace detail

TrackLocalStaticSample::TrackLocalStaticSample(RtpCodecCapability codec, std::string id, std::string stream_id)
    : codec_(std::move(codec)), id_(std::move(id)), stream_id_(std::move(stream_id)) {}

asio::awaitable<Status> TrackLocalStaticSample::write_sample(Sample sample) {
    // Both links are weak, so a track keeps neither sender nor connection alive. Without a sender
    // the sample is dropped and counts as success; a sender whose core is gone is an error.
    auto sender = sender_.lock();
    if (!sender) co_return Status{};  // not on a connection yet
    auto core = sender->core.lock();
    if (!core) co_return fail("peer connection is closed");
    co_return co_await core->write_sample(*sender, sample);
}

asio::awaitable<Result<std::vector<RtcpPacket>>> RtpSender::read_rtcp(std::span<std::uint8_t> buffer) {
    // After the wait only this local copy is used, since the RtpSender may be gone by then.
    auto state = state_;
    auto arrival = co_await state->rtcp.pop();
    if (!arrival) co_return fail("RTP sender is closed");
    // Raw bytes beyond the buffer's size are cut off, but the parsed packets are returned in full.
    const std::size_t n = std::min(buffer.size(), arrival->bytes.size());
    std::memcpy(buffer.data(), arrival->bytes.data(), n);
    co_return std::move(arrival->packets);
}

std::uint32_t RtpSender::ssrc() const { return state_->ssrc; }
std::shared_ptr<TrackLocalStaticSample> RtpSender::track() const { return state_->track; }

asio::awaitable<Result<RtpPacket>> RemoteTrack::read_rtp() {
    // Copied for the same reason as in read_rtcp.
    auto state = state_;
    auto packet = co_await state->packets.pop();
    if (!packet) co_return fail("remote track is closed");
    co_return std::move(*packet);
}

const RtpCodecParameters& RemoteTrack::codec() const { return state_->codec; }
std::uint32_t RemoteTrack::ssrc() const { return state_->ssrc; }
const std::string& RemoteTrack::id() const { return state_->id; }
const std::string& RemoteTrack::stream_id() const { return state_->stream_id; }

}  // namespace quoralin::media

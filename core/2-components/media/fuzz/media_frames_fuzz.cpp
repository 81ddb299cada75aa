// Arbitrary bytes as a datagram on a call's socket, after the relay: the demultiplexer, RTP and
// compound RTCP. What reads must write and read back the same.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include <quoralin/media/demux.hpp>
#include <quoralin/media/rtcp.hpp>
#include <quoralin/media/rtp.hpp>

namespace media = quoralin::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)media::classify_packet(bytes);
    if (auto rtp = media::parse_rtp(bytes)) {
        auto again = media::parse_rtp(media::write_rtp(*rtp));
        if (!again || again->payload != rtp->payload || again->header.ssrc != rtp->header.ssrc ||
            again->header.sequence_number != rtp->header.sequence_number || again->header.csrcs != rtp->header.csrcs ||
            again->header.extension != rtp->header.extension)
            __builtin_trap();
        media::ReceptionStats stats(48000);
        const auto now = std::chrono::steady_clock::time_point{};
        stats.on_packet(rtp->header.sequence_number, rtp->header.timestamp, now);
        (void)stats.report(rtp->header.ssrc, now);
    }
    if (auto rtcp = media::parse_rtcp(bytes)) {
        auto again = media::parse_rtcp(media::write_rtcp(*rtcp));
        if (!again || again->size() != rtcp->size()) __builtin_trap();
    }
    return 0;
}

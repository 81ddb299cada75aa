/*
 * Converts RTP packets between bytes and RtpPacket, and stamps outgoing media samples with running
 * sequence numbers and timestamps. parse_rtp walks the packet with one offset and checks the size
 * before each variable part, so a truncated packet fails instead of being read past its end.
 * Packetizer keeps its counters between calls, so samples must be passed in the order they are to
 * be sent.
 */
#include "quoralin/media/rtp.hpp"

#include "byte_io.hpp"

namespace quoralin::media {

Result<RtpPacket> parse_rtp(std::span<const std::uint8_t> b) {
    if (b.size() < 12) return fail("RTP packet shorter than its header");
    if ((b[0] >> 6) != 2) return fail("RTP version is not 2");
    RtpPacket p;
    RtpHeader& h = p.header;
    h.padding = (b[0] & 0x20) != 0;
    h.has_extension = (b[0] & 0x10) != 0;
    // A first byte of 0x92 means version 2, extension bit set and two CSRCs, so the extension
    // header starts at 12 + 2 * 4 = 20.
    const std::size_t csrc_count = b[0] & 0x0f;
    h.marker = (b[1] & 0x80) != 0;
    h.payload_type = b[1] & 0x7f;
    h.sequence_number = read_u16(b, 2);
    h.timestamp = read_u32(b, 4);
    h.ssrc = read_u32(b, 8);
    std::size_t offset = 12;
    if (b.size() < offset + 4 * csrc_count) return fail("RTP packet shorter than its CSRC list");
    for (std::size_t i = 0; i < csrc_count; ++i, offset += 4) h.csrcs.push_back(read_u32(b, offset));
    if (h.has_extension) {
        if (b.size() < offset + 4) return fail("RTP packet shorter than its extension header");
        h.extension_profile = read_u16(b, offset);
        const std::size_t words = read_u16(b, offset + 2);
        offset += 4;
        if (b.size() < offset + 4 * words) return fail("RTP packet shorter than its extension");
        h.extension.assign(b.begin() + offset, b.begin() + offset + 4 * words);
        offset += 4 * words;
    }
    std::size_t end = b.size();
    if (h.padding) {
        const std::size_t pad = b.back();
        // The last byte counts itself, so zero is invalid. With a bare 12-byte header in a 20-byte
        // packet, 4 leaves four payload bytes and 8 leaves an empty payload.
        if (pad == 0 || pad > end - offset) return fail("RTP padding longer than the payload");
        end -= pad;
    }
    p.payload.assign(b.begin() + offset, b.begin() + end);
    return p;
}

std::vector<std::uint8_t> write_rtp(const RtpPacket& p) {
    const RtpHeader& h = p.header;
    std::vector<std::uint8_t> out;
    out.reserve(12 + 4 * h.csrcs.size() + (h.has_extension ? 4 + h.extension.size() : 0) + p.payload.size());
    const auto csrc_count = static_cast<std::uint8_t>(h.csrcs.size() & 0x0f);
    // The padding bit stays clear whatever h.padding says, because parse_rtp has already cut the
    // padding off the payload.
    out.push_back(static_cast<std::uint8_t>(0x80 | (h.has_extension ? 0x10 : 0) | csrc_count));
    out.push_back(static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | (h.payload_type & 0x7f)));
    put_u16(out, h.sequence_number);
    put_u32(out, h.timestamp);
    put_u32(out, h.ssrc);
    for (std::size_t i = 0; i < csrc_count; ++i) put_u32(out, h.csrcs[i]);
    if (h.has_extension) {
        // The extension length counts 32-bit words; a ragged tail is padded with zeros.
        const std::size_t words = (h.extension.size() + 3) / 4;
        put_u16(out, h.extension_profile);
        put_u16(out, static_cast<std::uint16_t>(words));
        out.insert(out.end(), h.extension.begin(), h.extension.end());
        // Five extension bytes give words = 2 and three zeros, so parse_rtp reads the extension
        // back as eight bytes.
        out.resize(out.size() + (4 * words - h.extension.size()), 0);
    }
    out.insert(out.end(), p.payload.begin(), p.payload.end());
    return out;
}

Packetizer::Packetizer(std::uint32_t ssrc, std::uint8_t payload_type, std::uint32_t clock_rate,
                       std::uint16_t first_sequence, std::uint32_t first_timestamp)
    : ssrc_(ssrc), payload_type_(payload_type), clock_rate_(clock_rate), sequence_(first_sequence),
      timestamp_(first_timestamp) {}

RtpPacket Packetizer::packetize(const Sample& sample) {
    RtpPacket p;
    p.header.payload_type = payload_type_;
    p.header.sequence_number = sequence_++;
    // The packet carries the time at which its sample starts; the sample's duration only moves the
    // timestamp of the next one.
    p.header.timestamp = timestamp_;
    p.header.ssrc = ssrc_;
    // The first packet of the stream starts a talkspurt.
    p.header.marker = first_;
    first_ = false;
    p.payload = sample.data;
    const auto ns = static_cast<std::uint64_t>(sample.duration.count() < 0 ? 0 : sample.duration.count());
    // Carrying the remainder keeps rounding from adding up. At 90000 Hz a sample of 33333333 ns
    // advances the timestamp by 2999 and leaves 999970000, so the next equal sample advances it by
    // 3000.
    const std::uint64_t scaled = ns * clock_rate_ + remainder_ns_;
    timestamp_ += static_cast<std::uint32_t>(scaled / 1'000'000'000ull);
    remainder_ns_ = scaled % 1'000'000'000ull;
    return p;
}

}  // namespace quoralin::media

/*
 * Converts RTCP packets between bytes and typed values, and keeps the reception statistics that
 * fill report blocks. parse_rtcp splits a compound packet by its length fields and hands each body
 * to read_one, which picks a reader by type; write_rtcp does the reverse by visiting each value
 * with Writer. Both directions agree on a five-bit count in the header and on lengths in 32-bit
 * words. ReceptionStats is separate: on_packet and on_sender_report feed it, and report turns its
 * state into a ReportBlock, closing the current loss interval as it does.
 */
#include "quoralin/media/rtcp.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "byte_io.hpp"

namespace quoralin::media {
namespace {

constexpr std::uint8_t kSenderReport = 200;
constexpr std::uint8_t kReceiverReport = 201;
constexpr std::uint8_t kSourceDescription = 202;
constexpr std::uint8_t kGoodbye = 203;
constexpr std::uint8_t kCname = 1;

// Reads 24 bytes from `at` without checking the size; read_blocks has done that for the whole run.
ReportBlock read_block(std::span<const std::uint8_t> b, std::size_t at) {
    ReportBlock r;
    r.ssrc = read_u32(b, at);
    r.fraction_lost = b[at + 4];
    // Three bytes, high byte first. For example ff ff fe gives 0xfffffe, whose top bit is set, so
    // it is extended to 0xfffffffe and read as -2. The count can be negative when duplicates
    // outnumber losses.
    std::uint32_t lost = (static_cast<std::uint32_t>(b[at + 5]) << 16) | (b[at + 6] << 8) | b[at + 7];
    // Sign-extend the 24-bit count.
    r.cumulative_lost = (lost & 0x800000) ? static_cast<std::int32_t>(lost | 0xff000000u) : static_cast<std::int32_t>(lost);
    r.highest_sequence = read_u32(b, at + 8);
    r.jitter = read_u32(b, at + 12);
    r.last_sr = read_u32(b, at + 16);
    r.delay_since_last_sr = read_u32(b, at + 20);
    return r;
}

void put_block(std::vector<std::uint8_t>& out, const ReportBlock& r) {
    put_u32(out, r.ssrc);
    // Clamped first, since masking alone would turn a count too large for 24 bits into an
    // unrelated one. After the mask -1 is sent as ff ff ff.
    const std::int32_t lost = std::clamp(r.cumulative_lost, -0x800000, 0x7fffff);
    const auto wire = static_cast<std::uint32_t>(lost) & 0xffffff;
    out.push_back(r.fraction_lost);
    out.push_back(static_cast<std::uint8_t>(wire >> 16));
    out.push_back(static_cast<std::uint8_t>(wire >> 8));
    out.push_back(static_cast<std::uint8_t>(wire));
    put_u32(out, r.highest_sequence);
    put_u32(out, r.jitter);
    put_u32(out, r.last_sr);
    put_u32(out, r.delay_since_last_sr);
}

// The size is checked once for the whole run, so the loop cannot read past the body. Bytes after
// the last block, such as profile extensions, are ignored.
Result<std::vector<ReportBlock>> read_blocks(std::span<const std::uint8_t> body, std::size_t at, std::size_t count) {
    if (body.size() < at + 24 * count) return fail("RTCP report shorter than its report blocks");
    std::vector<ReportBlock> blocks;
    for (std::size_t i = 0; i < count; ++i) blocks.push_back(read_block(body, at + 24 * i));
    return blocks;
}

// Reads `count` chunks, each an SSRC followed by items of type, length and text. Of the items only
// the CNAME is kept; if a chunk repeats it, the last one wins.
Result<SourceDescription> read_sdes(std::span<const std::uint8_t> body, std::size_t count) {
    SourceDescription sdes;
    std::size_t at = 0;
    for (std::size_t c = 0; c < count; ++c) {
        if (body.size() < at + 4) return fail("RTCP source description shorter than its chunks");
        SourceDescription::Chunk chunk;
        chunk.ssrc = read_u32(body, at);
        at += 4;
        // Items until a zero type; the chunk then pads to a 32-bit boundary.
        for (;;) {
            if (at >= body.size()) return fail("RTCP source description item runs past the end");
            const std::uint8_t type = body[at];
            if (type == 0) break;
            // The first half makes sure the length byte exists before the second half reads it.
            if (at + 2 > body.size() || at + 2 + body[at + 1] > body.size())
                return fail("RTCP source description item runs past the end");
            const std::size_t len = body[at + 1];
            if (type == kCname) chunk.cname.assign(reinterpret_cast<const char*>(body.data() + at + 2), len);
            at += 2 + len;
        }
        // `at` stands on the zero type, and the step goes to the next boundary after it: from 4 or
        // 7 to 8, from 8 to 12. This may pass the end of the body, which the size check of a
        // following chunk catches.
        at = (at + 4) & ~std::size_t{3};
        sdes.chunks.push_back(std::move(chunk));
    }
    return sdes;
}

// `body` comes without header and padding. The meaning of `count` depends on the type: report
// blocks, chunks or sources.
Result<RtcpPacket> read_one(std::uint8_t type, std::uint8_t count, std::span<const std::uint8_t> body) {
    switch (type) {
        case kSenderReport: {
            // Four bytes of SSRC and twenty of sender information come before the report blocks.
            if (body.size() < 24) return fail("RTCP sender report too short");
            SenderReport sr;
            sr.ssrc = read_u32(body, 0);
            // The high word holds whole seconds and the low word the fraction, the same layout
            // ntp_time produces.
            sr.ntp_time = (static_cast<std::uint64_t>(read_u32(body, 4)) << 32) | read_u32(body, 8);
            sr.rtp_time = read_u32(body, 12);
            sr.packet_count = read_u32(body, 16);
            sr.octet_count = read_u32(body, 20);
            auto blocks = read_blocks(body, 24, count);
            if (!blocks) return fail(blocks.error());
            sr.reports = std::move(*blocks);
            return sr;
        }
        case kReceiverReport: {
            if (body.size() < 4) return fail("RTCP receiver report too short");
            ReceiverReport rr;
            rr.ssrc = read_u32(body, 0);
            auto blocks = read_blocks(body, 4, count);
            if (!blocks) return fail(blocks.error());
            rr.reports = std::move(*blocks);
            return rr;
        }
        case kSourceDescription: {
            auto sdes = read_sdes(body, count);
            if (!sdes) return fail(sdes.error());
            return std::move(*sdes);
        }
        case kGoodbye: {
            // Only the sources are read; a reason text after them is dropped.
            if (body.size() < 4 * std::size_t{count}) return fail("RTCP goodbye shorter than its sources");
            Goodbye bye;
            for (std::size_t i = 0; i < count; ++i) bye.sources.push_back(read_u32(body, 4 * i));
            return bye;
        }
        default:
            // Unknown types are not an error. Their count and raw body are kept so that Writer can
            // send them on.
            return OtherRtcp{type, count, std::vector<std::uint8_t>(body.begin(), body.end())};
    }
}

// The count field has five bits; what does not fit is left out.
std::uint8_t capped(std::size_t n) { return static_cast<std::uint8_t>(std::min<std::size_t>(n, 31)); }

// Header with the length in 32-bit words minus one, filled in once the body is written.
std::size_t begin_packet(std::vector<std::uint8_t>& out, std::uint8_t count, std::uint8_t type) {
    // An offset rather than a pointer, because the vector may reallocate while the body is
    // appended.
    const std::size_t at = out.size();
    // The top two bits carry version 2, which parse_rtcp checks for. The padding bit stays clear.
    out.push_back(static_cast<std::uint8_t>(0x80 | (count & 0x1f)));
    out.push_back(type);
    put_u16(out, 0);
    return at;
}

void end_packet(std::vector<std::uint8_t>& out, std::size_t at) {
    while ((out.size() - at) % 4 != 0) out.push_back(0);
    // A receiver report without blocks is 8 bytes long, so the field holds 8 / 4 - 1 = 1.
    set_u16(out, at + 2, static_cast<std::uint16_t>((out.size() - at) / 4 - 1));
}

// Visitor for write_rtcp. Each overload appends one complete packet to the shared buffer, so
// visiting several in turn yields a compound packet.
struct Writer {
    std::vector<std::uint8_t>& out;

    void operator()(const SenderReport& sr) {
        // The header count and the loop below use the same cap. If they differed, the reader would
        // expect more or fewer blocks than were written.
        const std::size_t at = begin_packet(out, capped(sr.reports.size()), kSenderReport);
        put_u32(out, sr.ssrc);
        put_u32(out, static_cast<std::uint32_t>(sr.ntp_time >> 32));
        put_u32(out, static_cast<std::uint32_t>(sr.ntp_time));
        put_u32(out, sr.rtp_time);
        put_u32(out, sr.packet_count);
        put_u32(out, sr.octet_count);
        for (std::size_t i = 0; i < capped(sr.reports.size()); ++i) put_block(out, sr.reports[i]);
        end_packet(out, at);
    }
    void operator()(const ReceiverReport& rr) {
        const std::size_t at = begin_packet(out, capped(rr.reports.size()), kReceiverReport);
        put_u32(out, rr.ssrc);
        for (std::size_t i = 0; i < capped(rr.reports.size()); ++i) put_block(out, rr.reports[i]);
        end_packet(out, at);
    }
    void operator()(const SourceDescription& sdes) {
        const std::size_t at = begin_packet(out, capped(sdes.chunks.size()), kSourceDescription);
        for (std::size_t c = 0; c < capped(sdes.chunks.size()); ++c) {
            const auto& chunk = sdes.chunks[c];
            // Padding is counted from the chunk's start. With the CNAME "abc" the chunk has 4 + 2
            // + 3 bytes and the end item makes 10, so two more zeros bring it to 12.
            const std::size_t start = out.size();
            put_u32(out, chunk.ssrc);
            if (!chunk.cname.empty()) {
                // The item's length field is a single byte, so longer names are cut to 255.
                const std::size_t len = std::min<std::size_t>(chunk.cname.size(), 255);
                out.push_back(kCname);
                out.push_back(static_cast<std::uint8_t>(len));
                out.insert(out.end(), chunk.cname.begin(), chunk.cname.begin() + static_cast<std::ptrdiff_t>(len));
            }
            // The end item, then null octets to the next 32-bit boundary.
            out.push_back(0);
            while ((out.size() - start) % 4 != 0) out.push_back(0);
        }
        end_packet(out, at);
    }
    void operator()(const Goodbye& bye) {
        const std::size_t at = begin_packet(out, capped(bye.sources.size()), kGoodbye);
        for (std::size_t i = 0; i < capped(bye.sources.size()); ++i) put_u32(out, bye.sources[i]);
        end_packet(out, at);
    }
    void operator()(const OtherRtcp& other) {
        // begin_packet keeps just the low five bits of the count. A body that is not a multiple of
        // four bytes gains zero bytes in end_packet.
        const std::size_t at = begin_packet(out, other.count, other.packet_type);
        out.insert(out.end(), other.body.begin(), other.body.end());
        end_packet(out, at);
    }
};

}  // namespace

// All or nothing: a single malformed packet makes the whole compound fail, and those read before
// it are discarded. Empty input is an error too.
Result<std::vector<RtcpPacket>> parse_rtcp(std::span<const std::uint8_t> b) {
    std::vector<RtcpPacket> packets;
    std::size_t at = 0;
    if (b.size() < 4) return fail("RTCP packet shorter than its header");
    while (at < b.size()) {
        if (b.size() - at < 4) return fail("RTCP packet shorter than its header");
        if ((b[at] >> 6) != 2) return fail("RTCP version is not 2");
        const bool padding = (b[at] & 0x20) != 0;
        const std::uint8_t count = b[at] & 0x1f;
        const std::uint8_t type = b[at + 1];
        // The field counts words beyond the first: 7 means 4 * 8 = 32 bytes, a receiver report
        // with one block. The result is at least 4, so the loop always advances.
        const std::size_t length = 4 * (std::size_t{read_u16(b, at + 2)} + 1);
        if (length > b.size() - at) return fail("RTCP length runs past the end of the packet");
        auto body = b.subspan(at + 4, length - 4);
        if (padding) {
            // The last byte gives the number of padding bytes including itself, so zero is
            // impossible and more than the body holds is malformed.
            if (body.empty() || body.back() == 0 || body.back() > body.size()) return fail("RTCP padding is malformed");
            body = body.first(body.size() - body.back());
        }
        auto packet = read_one(type, count, body);
        if (!packet) return fail(packet.error());
        packets.push_back(std::move(*packet));
        at += length;
    }
    return packets;
}

// No packets give an empty buffer.
std::vector<std::uint8_t> write_rtcp(std::span<const RtcpPacket> packets) {
    std::vector<std::uint8_t> out;
    Writer writer{out};
    for (const auto& p : packets) std::visit(writer, p);
    return out;
}

// NTP counts seconds from 1900 and the system clock from 1970, hence the added constant. The
// fraction is in units of 1/2^32 second: half a second becomes 0x80000000. The shift cannot
// overflow, as a nanosecond remainder is below 2^30.
std::uint64_t ntp_time(std::chrono::system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    const std::uint64_t seconds = static_cast<std::uint64_t>(ns / 1'000'000'000) + 2'208'988'800ull;
    const std::uint64_t fraction = (static_cast<std::uint64_t>(ns % 1'000'000'000) << 32) / 1'000'000'000ull;
    return (seconds << 32) | fraction;
}

void ReceptionStats::on_packet(std::uint16_t sequence, std::uint32_t rtp_timestamp,
                               std::chrono::steady_clock::time_point arrival) {
    if (received_ == 0) {
        base_sequence_ = sequence;
        max_sequence_ = sequence;
        first_arrival_ = arrival;
    } else {
        // The subtraction wraps at 16 bits: from 65534 to 1 is a step of 3, and as 1 is below
        // 65534 a cycle is added. From 10 back to 8 gives 65534, which is no step forward.
        const auto delta = static_cast<std::uint16_t>(sequence - max_sequence_);
        // A small step forward advances the highest number (counting wraps); anything else is
        // a late or repeated packet.
        if (delta != 0 && delta < 3000) {
            if (sequence < max_sequence_) cycles_ += 65536;
            max_sequence_ = sequence;
        }
    }
    // Late and repeated packets count as well, which is why the loss in report can fall below
    // zero.
    ++received_;

    // Arrival time in RTP clock units since the first packet; 20 ms at 48000 Hz is 960. The
    // starting point does not matter, because just differences of transit are used.
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(arrival - *first_arrival_).count();
    const auto arrival_units = static_cast<std::uint32_t>(static_cast<std::uint64_t>(elapsed) * clock_rate_ / 1'000'000'000ull);
    const auto transit = static_cast<std::int64_t>(static_cast<std::uint32_t>(arrival_units - rtp_timestamp));
    if (have_transit_) {
        // Cutting the difference to 32 signed bits keeps it small when the timestamp wraps. A
        // packet 5 ms late at 48000 Hz gives d = 240, which raises a jitter of 0 by 240 / 16 = 15.
        const auto d = static_cast<std::int32_t>(static_cast<std::uint32_t>(transit - last_transit_));
        jitter_ += (std::abs(static_cast<double>(d)) - jitter_) / 16.0;
    }
    last_transit_ = transit;
    have_transit_ = true;
}

void ReceptionStats::on_sender_report(std::uint64_t ntp, std::chrono::steady_clock::time_point arrival) {
    // The middle 32 bits of the NTP time: the low half of the seconds and the high half of the
    // fraction, as a report block's last_sr field carries it.
    last_sr_ = static_cast<std::uint32_t>(ntp >> 16);
    last_sr_arrival_ = arrival;
}

// Not a plain getter: it remembers the totals as the start of the next interval, so an additional
// call shortens the period that fraction_lost covers.
ReportBlock ReceptionStats::report(std::uint32_t ssrc, std::chrono::steady_clock::time_point now) {
    ReportBlock r;
    r.ssrc = ssrc;
    const std::uint64_t extended_max = std::uint64_t{cycles_} + max_sequence_;
    // Both ends count, hence the + 1. With base 65534 and highest 1 after a wrap, the extended
    // maximum is 65537 and 4 packets were expected; if 3 came, 1 is lost.
    const std::uint64_t expected = received_ == 0 ? 0 : extended_max - base_sequence_ + 1;
    const std::int64_t lost = static_cast<std::int64_t>(expected) - static_cast<std::int64_t>(received_);
    r.cumulative_lost = static_cast<std::int32_t>(std::clamp<std::int64_t>(lost, -0x800000, 0x7fffff));
    const std::int64_t expected_interval = static_cast<std::int64_t>(expected - expected_prior_);
    const std::int64_t received_interval = static_cast<std::int64_t>(received_ - received_prior_);
    const std::int64_t lost_interval = expected_interval - received_interval;
    expected_prior_ = expected;
    received_prior_ = received_;
    // The share is in 1/256 steps: 1 lost of 4 gives 256 / 4 = 64. Total loss would give 256,
    // which does not fit a byte, so it is held at 255. An interval with nothing expected or with
    // surplus packets reports 0.
    r.fraction_lost = (expected_interval <= 0 || lost_interval <= 0)
                          ? 0
                          : static_cast<std::uint8_t>(std::min<std::int64_t>((lost_interval << 8) / expected_interval, 255));
    r.highest_sequence = static_cast<std::uint32_t>(extended_max);
    r.jitter = static_cast<std::uint32_t>(jitter_);
    // Until a sender report has arrived, both fields keep the defaults of ReportBlock.
    if (last_sr_arrival_) {
        r.last_sr = last_sr_;
        const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(now - *last_sr_arrival_).count();
        // In units of 1/65536 second: half a second is 32768. A `now` earlier than the arrival
        // counts as no delay.
        r.delay_since_last_sr = static_cast<std::uint32_t>(static_cast<std::uint64_t>(delay < 0 ? 0 : delay) * 65536 / 1'000'000);
    }
    return r;
}

}  // namespace quoralin::media

/*
 * Checks RTCP writing and parsing, the conversion to NTP time, and the receiver statistics that
 * fill report blocks. The wire tests send packets through write_rtcp and parse_rtcp or feed
 * hand-made bytes to the parser, while the statistics tests replay packet arrivals and compare the
 * resulting block with figures worked out by hand. Arrival times are passed in as offsets from one
 * starting point, so no test sleeps and the results don't depend on the machine's speed.
 */
#include <gtest/gtest.h>

#include <vector>

#include "quoralin/media/rtcp.hpp"

namespace quoralin::media {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// One compound holds five packet kinds, and std::get throws if a kind comes back in the wrong
// place, so order is checked along with content. The loss values -3 and 0x7fffff cover a negative
// number and the largest positive one that 24 signed bits can hold.
TEST(Rtcp, CompoundReportReadsBack) {
    SenderReport sr;
    sr.ssrc = 0x11223344;
    sr.ntp_time = 0x0123456789abcdefull;
    sr.rtp_time = 960 * 50;
    sr.packet_count = 50;
    sr.octet_count = 4000;
    sr.reports = {{0xaabbccdd, 25, -3, 0x00010005, 17, 0x12345678, 65536},
                  {0x01010101, 0, 0x7fffff, 9, 0, 0, 0}};
    // The ten-character name tests chunk padding: 4 bytes of SSRC, 2 of item header and 10 of text
    // make 16, already a multiple of 4, yet RFC 3550 still wants a terminating zero, so the chunk
    // grows to 20.
    const std::vector<RtcpPacket> packets = {sr, SourceDescription{{{0x11223344, "cname-of-a"}, {7, ""}}},
                                             ReceiverReport{5, {}}, Goodbye{{0x11223344}},
                                             OtherRtcp{205, 1, {1, 2, 3, 4, 5, 6, 7, 8}}};
    const Bytes wire = write_rtcp(packets);
    EXPECT_EQ(wire.size() % 4, 0u);

    auto back = parse_rtcp(wire);
    ASSERT_TRUE(back) << back.error().full();
    ASSERT_EQ(back->size(), 5u);
    const auto& rsr = std::get<SenderReport>((*back)[0]);
    EXPECT_EQ(rsr.ssrc, sr.ssrc);
    EXPECT_EQ(rsr.ntp_time, sr.ntp_time);
    EXPECT_EQ(rsr.rtp_time, sr.rtp_time);
    EXPECT_EQ(rsr.packet_count, 50u);
    EXPECT_EQ(rsr.octet_count, 4000u);
    ASSERT_EQ(rsr.reports.size(), 2u);
    EXPECT_EQ(rsr.reports[0].ssrc, 0xaabbccddu);
    EXPECT_EQ(rsr.reports[0].fraction_lost, 25);
    EXPECT_EQ(rsr.reports[0].cumulative_lost, -3);  // the 24-bit field keeps its sign
    EXPECT_EQ(rsr.reports[0].highest_sequence, 0x00010005u);
    EXPECT_EQ(rsr.reports[0].jitter, 17u);
    EXPECT_EQ(rsr.reports[0].last_sr, 0x12345678u);
    EXPECT_EQ(rsr.reports[0].delay_since_last_sr, 65536u);
    EXPECT_EQ(rsr.reports[1].cumulative_lost, 0x7fffff);
    const auto& sdes = std::get<SourceDescription>((*back)[1]);
    ASSERT_EQ(sdes.chunks.size(), 2u);
    EXPECT_EQ(sdes.chunks[0].cname, "cname-of-a");
    EXPECT_EQ(sdes.chunks[1].ssrc, 7u);
    EXPECT_EQ(sdes.chunks[1].cname, "");
    EXPECT_EQ(std::get<ReceiverReport>((*back)[2]).ssrc, 5u);
    EXPECT_EQ(std::get<Goodbye>((*back)[3]).sources, std::vector<std::uint32_t>{0x11223344});
    const auto& other = std::get<OtherRtcp>((*back)[4]);
    EXPECT_EQ(other.packet_type, 205);
    EXPECT_EQ(other.count, 1);
    EXPECT_EQ(other.body, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

// The length field counts 32-bit words minus one: a value of 5 claims 24 bytes where 8 are
// present. In the padding case 0xa0 sets the padding bit but the last byte gives a count of 0. The
// final case is a complete receiver report followed by one stray byte, which shows that a bad tail
// refuses the whole compound.
TEST(Rtcp, MalformedPacketsAreRefused) {
    const struct {
        Bytes wire;
        const char* error;
    } cases[] = {
        {{0x80, 200}, "RTCP packet shorter than its header"},
        {{0x40, 201, 0, 1, 0, 0, 0, 1}, "RTCP version is not 2"},
        {{0x80, 201, 0, 5, 0, 0, 0, 1}, "RTCP length runs past the end of the packet"},
        {{0x81, 201, 0, 1, 0, 0, 0, 1}, "RTCP report shorter than its report blocks"},
        {{0x80, 200, 0, 1, 0, 0, 0, 1}, "RTCP sender report too short"},
        {{0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 0, 0}, "RTCP source description item runs past the end"},
        {{0xa0, 203, 0, 1, 0, 0, 0, 0}, "RTCP padding is malformed"},
        {{0x80, 201, 0, 1, 0, 0, 0, 1, 0x80}, "RTCP packet shorter than its header"},
    };
    for (const auto& c : cases) {
        auto p = parse_rtcp(c.wire);
        ASSERT_FALSE(p) << c.error;
        EXPECT_EQ(p.error().message(), c.error);
    }
}

TEST(Rtcp, NtpTimeCountsFrom1900) {
    const auto epoch = std::chrono::system_clock::time_point{};
    EXPECT_EQ(ntp_time(epoch), 2208988800ull << 32);
    // The upper 32 bits are whole seconds and the lower 32 a binary fraction, so 1500 ms adds one
    // second and sets the fraction to half of 2^32, 0x80000000.
    EXPECT_EQ(ntp_time(epoch + 1500ms), ((2208988800ull + 1) << 32) | 0x80000000ull);
}

TEST(ReceptionStats, CountsWrapsLossAndInterval) {
    ReceptionStats stats(48000);
    const auto t0 = Clock::now();
    // 65533 .. 65535, 0 .. 6 with 1 and 4 missing: 10 expected, 8 received.
    const std::uint16_t seqs[] = {65533, 65534, 65535, 0, 2, 3, 5, 6};
    for (auto s : seqs) {
        // Steady 20 ms spacing in both clocks: no jitter.
        const auto n = static_cast<std::uint16_t>(s - 65533);
        stats.on_packet(s, 1000u + 960u * n, t0 + std::chrono::milliseconds(20 * n));
    }
    auto block = stats.report(9, t0 + 1s);
    EXPECT_EQ(block.ssrc, 9u);
    EXPECT_EQ(block.highest_sequence, 65536u + 6);
    EXPECT_EQ(block.cumulative_lost, 2);
    // Integer division: 512 / 10 gives 51, in units of 1/256.
    EXPECT_EQ(block.fraction_lost, 2 * 256 / 10);
    EXPECT_EQ(block.jitter, 0u);
    EXPECT_EQ(block.last_sr, 0u);

    // The next interval loses nothing; a late duplicate does not move the highest number.
    stats.on_packet(7, 1000u + 960u * 10, t0 + 200ms);
    stats.on_packet(3, 1000u + 960u * 6, t0 + 210ms);
    stats.on_sender_report(0x0000123456789abcull, t0 + 1s);
    // Each report closes an interval, so an extra call in between would change this result. Since
    // the last one, one packet was expected and two arrived; the fraction is held at 0 instead of
    // going negative. Overall 11 were expected and 10 counted, which leaves 1 lost.
    block = stats.report(9, t0 + 1500ms);
    EXPECT_EQ(block.highest_sequence, 65536u + 7);
    EXPECT_EQ(block.fraction_lost, 0);
    EXPECT_EQ(block.cumulative_lost, 1);  // a duplicate counts as received (RFC 3550 A.3)
    // The middle 32 bits of the sender's 64-bit NTP time.
    EXPECT_EQ(block.last_sr, 0x12345678u);
    // Counted in 1/65536 s from the sender report's arrival: half a second is 32768.
    EXPECT_EQ(block.delay_since_last_sr, 32768u);
}

TEST(ReceptionStats, JitterFollowsTransitChanges) {
    ReceptionStats stats(8000);
    const auto t0 = Clock::now();
    // One packet 10 ms (80 ticks) late: |D| = 80 twice, J = 80/16 then + (80 - 5)/16.
    stats.on_packet(0, 0, t0);
    stats.on_packet(1, 160, t0 + 30ms);
    stats.on_packet(2, 320, t0 + 40ms);
    // The transit times are 0, 80 and 0 ticks, so the estimate goes from 0 to 5 and then to
    // 9.6875, which the report truncates to 9.
    EXPECT_EQ(stats.report(1, t0 + 50ms).jitter, 9u);
}

}  // namespace
}  // namespace quoralin::media

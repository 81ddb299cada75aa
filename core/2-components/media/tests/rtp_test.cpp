/*
 * Checks the RTP path at byte level: writing and parsing packets, turning media samples into
 * numbered packets, and sorting incoming datagrams by protocol. Expected values are spelled out as
 * wire bytes or counter values, so a mistake shared by writer and parser can still show up. Many
 * inputs sit on an edge, such as a counter about to wrap, a length one step too short or the first
 * and last byte of a range.
 */
#include <gtest/gtest.h>

#include <vector>

#include "quoralin/media/demux.hpp"
#include "quoralin/media/rtp.hpp"

namespace quoralin::media {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

TEST(Rtp, HeaderWithCsrcsAndExtensionReadsBack) {
    RtpPacket p;
    p.header.marker = true;
    p.header.payload_type = 111;
    p.header.sequence_number = 65535;
    p.header.timestamp = 0xfffffff0u;
    p.header.ssrc = 0x01020304;
    p.header.csrcs = {7, 8};
    p.header.has_extension = true;
    p.header.extension_profile = 0xbede;
    p.header.extension = {1, 2, 3, 4, 5, 6, 7, 8};
    p.payload = {0xaa, 0xbb, 0xcc};
    const Bytes wire = write_rtp(p);
    EXPECT_EQ(wire.size(), 12u + 8u + 4u + 8u + 3u);
    // Version 2 in the top two bits, the extension bit, and a CSRC count of 2 in the low four
    // bits: 0x92 in all. The padding bit stays clear.
    EXPECT_EQ(wire[0], 0x80 | 0x10 | 2);
    EXPECT_EQ(wire[1], 0x80 | 111);

    auto back = parse_rtp(wire);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_TRUE(back->header.marker);
    EXPECT_EQ(back->header.payload_type, 111);
    EXPECT_EQ(back->header.sequence_number, 65535);
    EXPECT_EQ(back->header.timestamp, 0xfffffff0u);
    EXPECT_EQ(back->header.ssrc, 0x01020304u);
    EXPECT_EQ(back->header.csrcs, (std::vector<std::uint32_t>{7, 8}));
    EXPECT_EQ(back->header.extension_profile, 0xbede);
    // The wire gives the extension length in 32-bit words, here 2, so the 8 bytes come back
    // without filler.
    EXPECT_EQ(back->header.extension, p.header.extension);
    EXPECT_EQ(back->payload, p.payload);
}

// The last byte gives the padding length and counts itself: 17 bytes less the 12-byte header leave
// 5, and removing 3 leaves the 2 payload bytes.
TEST(Rtp, PaddingIsRemovedFromThePayload) {
    // Version 2 with the padding bit, then 2 payload bytes and 3 bytes of padding.
    const Bytes wire = {0xa0, 111, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x11, 0x22, 0, 0, 3};
    auto p = parse_rtp(wire);
    ASSERT_TRUE(p) << p.error().full();
    EXPECT_EQ(p->payload, (Bytes{0x11, 0x22}));
}

// Each packet breaks one rule. 0x82 announces two CSRCs, 8 bytes, where 4 follow; the extension of
// 2 words also needs 8 and has 4. A padding count of 9 exceeds the 2 bytes after the header, and a
// count of 0 is refused with the same message because the count must include its own byte.
TEST(Rtp, MalformedPacketsAreRefused) {
    const struct {
        Bytes wire;
        const char* error;
    } cases[] = {
        {{0x80, 111, 0, 1, 0, 0, 0, 2, 0, 0, 0}, "RTP packet shorter than its header"},
        {{0x40, 111, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, "RTP version is not 2"},
        {{0x82, 111, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 1}, "RTP packet shorter than its CSRC list"},
        {{0x90, 111, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xbe, 0xde}, "RTP packet shorter than its extension header"},
        {{0x90, 111, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xbe, 0xde, 0, 2, 1, 2, 3, 4}, "RTP packet shorter than its extension"},
        {{0xa0, 111, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x11, 9}, "RTP padding longer than the payload"},
        {{0xa0, 111, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x11, 0}, "RTP padding longer than the payload"},
    };
    for (const auto& c : cases) {
        auto p = parse_rtp(c.wire);
        ASSERT_FALSE(p) << c.error;
        EXPECT_EQ(p.error().message(), c.error);
    }
}

TEST(Packetizer, TwentyMillisecondSamplesStepBy960AndOne) {
    // The starting timestamp is 1920 below 2^32, exactly two 960-tick steps, so the third packet
    // lands on 0. The sequence number starts at 65534 and reaches 0 on that same packet.
    Packetizer packetizer(42, 111, 48000, 65534, 0xfffff880u);
    std::vector<RtpPacket> packets;
    for (int i = 0; i < 4; ++i) packets.push_back(packetizer.packetize(Sample{{std::uint8_t(i)}, 20ms}));
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].header.ssrc, 42u);
        EXPECT_EQ(packets[i].header.payload_type, 111);
        // Only the first packet of the stream carries the marker.
        EXPECT_EQ(packets[i].header.marker, i == 0);
        EXPECT_EQ(packets[i].payload, Bytes{std::uint8_t(i)});
    }
    // Both counters wrap.
    EXPECT_EQ(packets[1].header.sequence_number, 65535);
    EXPECT_EQ(packets[2].header.sequence_number, 0);
    EXPECT_EQ(packets[3].header.sequence_number, 1);
    EXPECT_EQ(packets[1].header.timestamp, 0xfffffc40u);
    EXPECT_EQ(packets[2].header.timestamp, 0u);
    EXPECT_EQ(packets[3].header.timestamp, 960u);
}

TEST(Packetizer, FractionalTicksDoNotDrift) {
    // 1 ms at 44.1 kHz is 44.1 ticks: ten samples must add up to 441, not 440.
    Packetizer packetizer(1, 0, 44100, 0, 0);
    for (int i = 0; i < 10; ++i) packetizer.packetize(Sample{{}, 1ms});
    // This is the timestamp an eleventh packet would carry, after ten durations have been added to
    // 0. The leftover tenth of a tick must therefore be kept from one call to the next.
    EXPECT_EQ(packetizer.next_timestamp(), 441u);
}

// RTP and RTCP share the first-byte range 0x80 to 0xbf, so the second byte decides: 192 to 223
// means RTCP, with 191 and 224 checked just outside. Payload type 111 with the marker bit reads as
// 239 and stays RTP. A lone 0x80 has no second byte to decide by and is unknown, as are first
// bytes that fall in a gap, such as 0x04.
TEST(Demux, FirstByteSortsThePacket) {
    const struct {
        Bytes packet;
        PacketKind kind;
    } cases[] = {
        {{0x00, 0x01}, PacketKind::stun},     {{0x03}, PacketKind::stun},
        {{0x10}, PacketKind::zrtp},           {{0x13}, PacketKind::zrtp},
        {{0x14, 0xfe}, PacketKind::dtls},     {{0x16, 0xfe}, PacketKind::dtls},
        {{0x3f}, PacketKind::dtls},           {{0x40}, PacketKind::turn_channel},
        {{0x4f}, PacketKind::turn_channel},   {{0x80, 111}, PacketKind::rtp},
        {{0x80, 0x80 | 111}, PacketKind::rtp}, {{0x80, 200}, PacketKind::rtcp},
        {{0x81, 201}, PacketKind::rtcp},      {{0x80, 223}, PacketKind::rtcp},
        {{0x80, 224}, PacketKind::rtp},       {{0x80, 191}, PacketKind::rtp},
        {{0xbf, 0}, PacketKind::rtp},         {{0x80}, PacketKind::unknown},
        {{0x04}, PacketKind::unknown},        {{0xc0, 200}, PacketKind::unknown},
        {{}, PacketKind::unknown},
    };
    // The failure message prints -1 for the empty packet, since it has no first byte to read.
    for (const auto& c : cases) EXPECT_EQ(classify_packet(c.packet), c.kind) << int(c.packet.empty() ? -1 : c.packet[0]);
}

}  // namespace
}  // namespace quoralin::media

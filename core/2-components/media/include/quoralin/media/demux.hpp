#pragma once
// What arrived on the one socket of a call: the first byte tells STUN, DTLS and (S)RTP
// apart (RFC 7983); with rtcp-mux the second byte tells RTCP from RTP (RFC 5761).
#include <cstdint>
#include <span>

namespace quoralin::media {

enum class PacketKind { stun, zrtp, dtls, turn_channel, rtp, rtcp, unknown };

constexpr PacketKind classify_packet(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return PacketKind::unknown;
    const std::uint8_t b = packet[0];
    if (b <= 3) return PacketKind::stun;
    if (b >= 16 && b <= 19) return PacketKind::zrtp;
    if (b >= 20 && b <= 63) return PacketKind::dtls;
    if (b >= 64 && b <= 79) return PacketKind::turn_channel;
    if (b >= 128 && b <= 191) {
        if (packet.size() < 2) return PacketKind::unknown;
        // RTCP packet types 192..223 fall where RTP would carry payload types 64..95 with
        // the marker bit set, which RTP over rtcp-mux must not use.
        return packet[1] >= 192 && packet[1] <= 223 ? PacketKind::rtcp : PacketKind::rtp;
    }
    return PacketKind::unknown;
}

}  // namespace quoralin::media

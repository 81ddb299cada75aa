#pragma once
// RTP packets (RFC 3550): the fixed header with its CSRC list and extension, and the
// packetiser that turns one timed media sample into one packet (Opus needs no fragmentation).
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include <quoralin/common/result.hpp>

namespace quoralin::media {

struct RtpHeader {
    bool padding = false;
    bool marker = false;
    std::uint8_t payload_type = 0;
    std::uint16_t sequence_number = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::vector<std::uint32_t> csrcs;
    // Header extension, kept as it came: the profile word and the extension bytes.
    bool has_extension = false;
    std::uint16_t extension_profile = 0;
    std::vector<std::uint8_t> extension;
};

struct RtpPacket {
    RtpHeader header;
    std::vector<std::uint8_t> payload;
};

// Reads a packet; padding is removed from the payload. Fails on anything not version 2 or
// shorter than its header says.
Result<RtpPacket> parse_rtp(std::span<const std::uint8_t> bytes);

// Writes the packet without padding.
std::vector<std::uint8_t> write_rtp(const RtpPacket& packet);

// One sample's worth of encoded media and how long it plays.
struct Sample {
    std::vector<std::uint8_t> data;
    std::chrono::nanoseconds duration{0};
};

// Numbers consecutive packets of one stream: the sequence number grows by one per packet and
// the timestamp by each sample's duration at the clock rate (960 for 20 ms at 48 kHz).
class Packetizer {
public:
    Packetizer(std::uint32_t ssrc, std::uint8_t payload_type, std::uint32_t clock_rate,
               std::uint16_t first_sequence, std::uint32_t first_timestamp);

    RtpPacket packetize(const Sample& sample);

    std::uint32_t ssrc() const { return ssrc_; }
    // The timestamp the next packet will carry.
    std::uint32_t next_timestamp() const { return timestamp_; }

private:
    std::uint32_t ssrc_;
    std::uint8_t payload_type_;
    std::uint32_t clock_rate_;
    std::uint16_t sequence_;
    std::uint32_t timestamp_;
    // Sub-tick remainder of the durations, so 1 ms steps at odd clock rates do not drift.
    std::uint64_t remainder_ns_ = 0;
    bool first_ = true;
};

}  // namespace quoralin::media

#pragma once
// The RTCP that the media layer speaks (RFC 3550): sender and receiver reports with their
// report blocks, the CNAME of source descriptions and BYE; other packet types are kept raw.
// Negative acknowledgements and congestion feedback are not produced.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <quoralin/common/result.hpp>

namespace quoralin::media {

struct ReportBlock {
    std::uint32_t ssrc = 0;  // the source this block reports on
    std::uint8_t fraction_lost = 0;
    std::int32_t cumulative_lost = 0;  // 24-bit signed on the wire
    std::uint32_t highest_sequence = 0;  // extended: cycles in the high 16 bits
    std::uint32_t jitter = 0;  // in timestamp units
    std::uint32_t last_sr = 0;  // middle 32 bits of the last sender report's NTP time
    std::uint32_t delay_since_last_sr = 0;  // in 1/65536 s
};

struct SenderReport {
    std::uint32_t ssrc = 0;
    std::uint64_t ntp_time = 0;
    std::uint32_t rtp_time = 0;
    std::uint32_t packet_count = 0;
    std::uint32_t octet_count = 0;
    std::vector<ReportBlock> reports;
};

struct ReceiverReport {
    std::uint32_t ssrc = 0;
    std::vector<ReportBlock> reports;
};

struct SourceDescription {
    struct Chunk {
        std::uint32_t ssrc = 0;
        std::string cname;  // empty when the chunk carries no CNAME
    };
    std::vector<Chunk> chunks;
};

struct Goodbye {
    std::vector<std::uint32_t> sources;
};

struct OtherRtcp {
    std::uint8_t packet_type = 0;
    std::uint8_t count = 0;
    std::vector<std::uint8_t> body;  // after the 4-byte header
};

using RtcpPacket = std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye, OtherRtcp>;

// Reads a compound packet. Fails on a header that is not version 2 or a length that runs past
// the end.
Result<std::vector<RtcpPacket>> parse_rtcp(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> write_rtcp(std::span<const RtcpPacket> packets);

// NTP time (seconds since 1900 in the high 32 bits, fraction in the low) of a wall-clock time.
std::uint64_t ntp_time(std::chrono::system_clock::time_point t);

// What a receiver knows about one incoming stream, for its report block (RFC 3550 A.1, A.3,
// A.8). Arrival times are given by the caller, so tests choose them.
class ReceptionStats {
public:
    explicit ReceptionStats(std::uint32_t clock_rate) : clock_rate_(clock_rate) {}

    void on_packet(std::uint16_t sequence, std::uint32_t rtp_timestamp, std::chrono::steady_clock::time_point arrival);
    void on_sender_report(std::uint64_t ntp, std::chrono::steady_clock::time_point arrival);

    // The block for `ssrc`; advances the interval that the fraction lost counts over.
    ReportBlock report(std::uint32_t ssrc, std::chrono::steady_clock::time_point now);

    bool has_packets() const { return received_ > 0; }
    std::uint64_t received() const { return received_; }

private:
    std::uint32_t clock_rate_;
    std::uint64_t received_ = 0;
    std::uint32_t base_sequence_ = 0;
    std::uint16_t max_sequence_ = 0;
    std::uint32_t cycles_ = 0;
    std::uint64_t expected_prior_ = 0;
    std::uint64_t received_prior_ = 0;
    double jitter_ = 0;
    bool have_transit_ = false;
    std::int64_t last_transit_ = 0;
    std::optional<std::chrono::steady_clock::time_point> first_arrival_;
    std::uint32_t last_sr_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_sr_arrival_;
};

}  // namespace quoralin::media

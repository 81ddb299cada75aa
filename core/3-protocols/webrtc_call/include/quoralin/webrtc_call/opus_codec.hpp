#pragma once
// libopus for the call: a mono 48 kHz encoder for voice and its decoder. Failures carry the
// failing call's name and libopus's own description.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <quoralin/common/result.hpp>

struct OpusEncoder;
struct OpusDecoder;

namespace quoralin::webrtc_call {

inline constexpr int kOpusRate = 48000;
inline constexpr int kOpusFrame = 960;         // 20 ms
inline constexpr int kMaxOpusPacket = 1276;
inline constexpr int kMaxDecodedSamples = 5760;  // 120 ms

class VoiceEncoder {
public:
    // 48000 Hz, one channel, the VoIP application, `bit_rate` bit/s; nothing else set.
    static Result<VoiceEncoder> create(int bit_rate);
    // One 960-sample frame into a packet of at most 1276 bytes.
    Result<std::vector<std::uint8_t>> encode(std::span<const float, kOpusFrame> frame);

private:
    struct Free {
        void operator()(OpusEncoder* e) const;
    };
    std::unique_ptr<OpusEncoder, Free> encoder_;
};

class VoiceDecoder {
public:
    static Result<VoiceDecoder> create();
    // Decodes into the first samples of `out` (FEC off) and answers how many; an empty
    // payload asks for concealment of a lost packet.
    Result<int> decode(std::span<const std::uint8_t> payload, std::span<float> out);

private:
    struct Free {
        void operator()(OpusDecoder* d) const;
    };
    std::unique_ptr<OpusDecoder, Free> decoder_;
};

}  // namespace quoralin::webrtc_call

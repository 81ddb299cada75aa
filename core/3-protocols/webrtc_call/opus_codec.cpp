/*
 * Encodes and decodes the call's mono 48 kHz voice through a libopus opened at run time. Each
 * create function checks that the function table resolved before it makes a codec state; encode,
 * decode and the deleters then reach the same table through opus() without checking again. The
 * codec objects own their libopus state, and a negative libopus result becomes an error naming the
 * call.
 */
#include "quoralin/webrtc_call/opus_codec.hpp"

#include <string>

#include <opus/opus.h>

#include <quoralin/lazy_library/lazy_library.hpp>

namespace quoralin::webrtc_call {
namespace {

// libopus is opened when the first call needs a codec.
#define QUORALIN_OPUS_FUNCTIONS(X)                                                                  \
    X(opus, opus_encoder_create) X(opus, opus_encoder_destroy) X(opus, opus_encoder_ctl)          \
    X(opus, opus_encode_float) X(opus, opus_decoder_create) X(opus, opus_decoder_destroy)         \
    X(opus, opus_decode_float) X(opus, opus_strerror)

struct Opus {
    QUORALIN_OPUS_FUNCTIONS(QUORALIN_LAZY_FIELD)

    // The one encoder setting made; a fixed call rather than the variadic ctl at call sites.
    int set_bit_rate(OpusEncoder* e, opus_int32 bit_rate) const {
        // OPUS_SET_BITRATE expands to two arguments, the request number and the value; opus_int32
        // is the type libopus reads back from the variadic list.
        return opus_encoder_ctl(e, OPUS_SET_BITRATE(bit_rate));
    }
};

Result<Opus> resolve() {
    // Static, so the opened library outlives this call and the function pointers copied into the
    // table.
    static LazyLibrary opus("libopus.so.0");
    Opus table;
    QUORALIN_OPUS_FUNCTIONS(QUORALIN_LAZY_BIND_TABLE)
    return table;
}

const Result<Opus>& opus_library() { return resolved_once<&resolve>(); }

// For code that runs only once a codec exists, so the library is open.
const Opus& opus() { return *opus_library(); }

Error opus_error(const char* call, int code) { return Error(std::string(call) + ": " + opus().opus_strerror(code)); }

}  // namespace

void VoiceEncoder::Free::operator()(OpusEncoder* e) const { opus().opus_encoder_destroy(e); }
void VoiceDecoder::Free::operator()(OpusDecoder* d) const { opus().opus_decoder_destroy(d); }

Result<VoiceEncoder> VoiceEncoder::create(int bit_rate) {
    if (!opus_library()) return fail(opus_library().error());
    int error = OPUS_OK;
    OpusEncoder* raw = opus().opus_encoder_create(kOpusRate, 1, OPUS_APPLICATION_VOIP, &error);
    if (error != OPUS_OK || !raw) return fail(opus_error("opus_encoder_create", error));
    VoiceEncoder encoder;
    // Ownership is taken before the bit rate is set, so the failure return below still destroys
    // the encoder.
    encoder.encoder_.reset(raw);
    if (int r = opus().set_bit_rate(raw, bit_rate); r != OPUS_OK)
        return fail(opus_error("opus_encoder_ctl(OPUS_SET_BITRATE)", r));
    return encoder;
}

Result<std::vector<std::uint8_t>> VoiceEncoder::encode(std::span<const float, kOpusFrame> frame) {
    std::vector<std::uint8_t> out(kMaxOpusPacket, 0);
    // The frame size counts samples per channel: 960 at 48000 Hz is 20 ms. The result is the
    // packet's length in bytes, to which the buffer is then cut.
    const int n = opus().opus_encode_float(encoder_.get(), frame.data(), kOpusFrame, out.data(), kMaxOpusPacket);
    if (n < 0) return fail(opus_error("opus_encode_float", n));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

Result<VoiceDecoder> VoiceDecoder::create() {
    if (!opus_library()) return fail(opus_library().error());
    int error = OPUS_OK;
    OpusDecoder* raw = opus().opus_decoder_create(kOpusRate, 1, &error);
    if (error != OPUS_OK || !raw) return fail(opus_error("opus_decoder_create", error));
    VoiceDecoder decoder;
    decoder.decoder_.reset(raw);
    return decoder;
}

Result<int> VoiceDecoder::decode(std::span<const std::uint8_t> payload, std::span<float> out) {
    // This is the room offered to libopus, and for an empty payload also the length of the
    // concealment: a 960-sample span yields 20 ms, a 5760-sample one 120 ms. Callers should
    // therefore size the span to the gap.
    const int frame = static_cast<int>(std::min<std::size_t>(out.size(), kMaxDecodedSamples));
    // No data pointer and length 0 is how libopus is asked to conceal a lost packet.
    const unsigned char* data = payload.empty() ? nullptr : payload.data();
    const int n =
        opus().opus_decode_float(decoder_.get(), data, static_cast<opus_int32>(payload.size()), out.data(), frame, 0);
    if (n < 0) return fail(opus_error("opus_decode_float", n));
    return n;
}

}  // namespace quoralin::webrtc_call

/*
 * Turns microphone samples into Opus packets on a blocking thread and writes them to the local
 * track from a coroutine, with a bounded channel between the two. Samples are averaged over the
 * channels, gathered into a block, resampled to one encoder frame and encoded. A shared `running`
 * flag stops both sides, and either side also stops when the other lets go of the channel.
 * Failures of the capture thread are logged and clear the flag passed as its guard.
 */
#include "quoralin/webrtc_call/audio_capture.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace quoralin::webrtc_call {

// 48000 gives 960 samples and 44100 gives 882; 6000 would give 120 and is raised to 160.
std::size_t capture_block_length(std::uint32_t sample_rate) { return std::max<std::size_t>(sample_rate / 50, 160); }

// Two channels adding up to 1.0 have the mean 0.5, which scales to 16383.5 and is stored as 16383.
std::int16_t mono_value(float sum, std::uint16_t channels, bool muted) {
    if (muted || channels == 0) return 0;
    const float mean = sum / static_cast<float>(channels);
    // Needed before the cast: clamp lets a NaN through, and converting one to an integer is
    // undefined.
    if (std::isnan(mean)) return 0;
    const float scaled = std::clamp(mean, -1.0f, 1.0f) * 32767.0f;
    // Truncation toward zero; full scale gives ±32767, never -32768.
    return static_cast<std::int16_t>(std::trunc(scaled));
}

std::array<float, kOpusFrame> resample_block(std::span<const std::int16_t> block) {
    std::array<float, kOpusFrame> frame{};
    const std::size_t n = block.size();
    // The block must not be empty. With 882 samples, output 2 reads input 1 and output 959 reads
    // input 881; as i stays below kOpusFrame, the index stays below n.
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<float>(block[i * n / kOpusFrame]) / 32767.0f;
    return frame;
}

Status run_capture_thread(SharedFlag running, SharedFlag local_muted, PacketSender packets, CallAudioDevices& devices) {
    auto device = devices.default_input_device();
    if (!device) return fail("Микрофон не найден");
    auto config = (*device)->default_input_config();
    // A layout without channels or a rate of 0 is no configuration to capture in.
    if (!config || config->channels == 0 || config->sample_rate == 0) return fail("Не удалось получить конфигурацию микрофона");
    auto opened = (*device)->open_input(*config);
    if (!opened) return fail("Не удалось открыть микрофон");
    std::unique_ptr<InputStream> stream = std::move(*opened);
    const std::uint16_t channels = config->channels;
    auto encoder = VoiceEncoder::create(kCaptureBitRate);
    if (!encoder) return fail(encoder.error());

    const std::size_t block_length = capture_block_length(config->sample_rate);
    std::vector<std::int16_t> block;
    block.reserve(block_length);
    float sum = 0;
    std::uint16_t counted = 0;
    Status outcome;
    for (;;) {
        auto sample = stream->next_sample();
        if (!sample) break;  // the microphone failed: the call goes on without it
        // Looked at after the blocking read, so a stop takes effect once the next sample arrives.
        if (!running->load()) break;
        sum += *sample;
        if (++counted < channels) continue;
        // Muting stores zeros but keeps the blocks coming, so packets go on at the same pace.
        block.push_back(mono_value(sum, channels, local_muted->load()));
        sum = 0;
        counted = 0;
        if (block.size() < block_length) continue;
        auto frame = resample_block(block);
        block.clear();
        auto packet = encoder->encode(frame);
        if (!packet) {
            outcome = fail(packet.error());
            break;
        }
        // Never wait on the channel: a full one costs the newest packet.
        if (packets.try_send(std::move(*packet)) == SendResult::closed) break;
    }
    // The microphone is released first, the channel last.
    stream.reset();
    block = {};
    *encoder = VoiceEncoder{};
    packets.release();
    return outcome;
}

void capture_thread_main(SharedFlag running, SharedFlag local_muted, PacketSender packets, SharedFlag running_guard,
                         std::shared_ptr<CallAudioDevices> devices, CallLog log) {
    // An exception leaving a thread's function would terminate the whole process.
    try {
        auto outcome = run_capture_thread(std::move(running), std::move(local_muted), std::move(packets), *devices);
        if (!outcome) {
            log("WebRTC capture stopped: " + outcome.error().message());
            running_guard->store(false);
        }
    } catch (...) {
        log("WebRTC capture panicked; ending only the call session");
        running_guard->store(false);
    }
}

boost::asio::awaitable<void> audio_sender_task(SharedFlag running, PacketReceiver packets,
                                               std::shared_ptr<media::TrackLocalStaticSample> track) {
    for (;;) {
        if (!running->load()) break;
        // Clearing `running` does not wake this wait; a packet or the departure of the last sender
        // does.
        auto packet = co_await packets.receive();
        if (!packet) break;
        media::Sample sample{std::move(*packet), std::chrono::milliseconds(20)};
        auto written = co_await track->write_sample(std::move(sample));
        if (!written) break;
    }
}

boost::asio::awaitable<void> rtcp_reader_task(std::shared_ptr<media::RtpSender> sender) {
    // Lives in the coroutine's frame, so it stays valid while a read is suspended.
    std::vector<std::uint8_t> buffer(kRtcpReadBuffer, 0);
    for (;;) {
        auto read = co_await sender->read_rtcp(buffer);
        if (!read) break;
    }
}

}  // namespace quoralin::webrtc_call

#pragma once
// The call's sending side: the capture worker (a blocking thread that reads the default
// microphone, mixes it to mono, brings each 20 ms block to 48 kHz and encodes it with Opus),
// the sender task that writes each packet to the local audio track, and the task that drains
// the RTCP arriving for the audio sender.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quoralin/media/peer_connection.hpp>
#include <quoralin/common/result.hpp>

#include <quoralin/webrtc_call/audio_channel.hpp>
#include <quoralin/webrtc_call/audio_devices.hpp>
#include <quoralin/webrtc_call/call_flags.hpp>
#include <quoralin/webrtc_call/opus_codec.hpp>

namespace quoralin::webrtc_call {

inline constexpr std::size_t kCaptureChannelCapacity = 3;
inline constexpr int kCaptureBitRate = 40000;
inline constexpr std::size_t kRtcpReadBuffer = 1500;

// Opus packets from the capture worker to the sender task.
using PacketSender = ChannelSender<std::vector<std::uint8_t>>;
using PacketReceiver = ChannelReceiver<std::vector<std::uint8_t>>;

// 20 ms of device samples, never fewer than 160.
std::size_t capture_block_length(std::uint32_t sample_rate);

// The 16-bit mono value of one sample frame whose `channels` samples add up to `sum`: the
// mean clamped to ±1 and scaled by 32767 toward zero; silence when muted or not a number.
std::int16_t mono_value(float sum, std::uint16_t channels, bool muted);

// The encoder frame from one block: sample i is the block's sample i × N / 960 (nearest
// earlier, no filtering), scaled back to ±1.
std::array<float, kOpusFrame> resample_block(std::span<const std::int16_t> block);

// The capture loop; success when it stops normally, the failure's text otherwise.
Status run_capture_thread(SharedFlag running, SharedFlag local_muted, PacketSender packets, CallAudioDevices& devices);

// Runs the loop and contains its failures and panics: either logs and clears `running_guard`.
void capture_thread_main(SharedFlag running, SharedFlag local_muted, PacketSender packets, SharedFlag running_guard,
                         std::shared_ptr<CallAudioDevices> devices, CallLog log);

// Writes each packet as one 20 ms sample until `running` is clear, the channel is closed or a
// write fails.
boost::asio::awaitable<void> audio_sender_task(SharedFlag running, PacketReceiver packets,
                                               std::shared_ptr<media::TrackLocalStaticSample> track);

// Reads and discards the sender's RTCP until a read fails.
boost::asio::awaitable<void> rtcp_reader_task(std::shared_ptr<media::RtpSender> sender);

}  // namespace quoralin::webrtc_call

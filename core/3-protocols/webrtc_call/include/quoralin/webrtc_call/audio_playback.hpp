#pragma once
// The call's receiving side: a reader task per accepted remote track that hands each RTP
// payload to the playback channel, and the playback worker (a blocking thread) that decodes
// with Opus, tells whether the peer is speaking and queues the audio on the output's player.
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

inline constexpr std::size_t kPlaybackChannelCapacity = 4;
inline constexpr std::size_t kPlayerBacklogLimit = 4;
inline constexpr float kSpeakingThreshold = 0.013f;

// Opus payloads from the remote-track readers to the playback worker.
using PayloadSender = ChannelSender<std::vector<std::uint8_t>>;
using PayloadReceiver = ChannelReceiver<std::vector<std::uint8_t>>;

// Whether the mean absolute sample, summed in 32-bit floats in order and divided by
// max(n, 1), is above the threshold.
bool peer_is_speaking(std::span<const float> samples);

Status run_playback_thread(SharedFlag running, SharedFlag peer_speaking, PayloadReceiver payloads,
                           CallAudioDevices& devices);

// Runs the worker and contains its failures and panics: either logs and clears
// `running_guard`.
void playback_thread_main(SharedFlag running, SharedFlag peer_speaking, PayloadReceiver payloads,
                          SharedFlag running_guard, std::shared_ptr<CallAudioDevices> devices, CallLog log);

// Hands each packet's payload on without waiting (dropping it when the channel is full)
// until a read fails or the channel is closed.
boost::asio::awaitable<void> remote_track_reader_task(std::shared_ptr<media::RemoteTrack> track, PayloadSender payloads);

}  // namespace quoralin::webrtc_call

/*
 * Plays the peer's voice: a coroutine reads RTP packets and hands their payloads through a channel
 * to a blocking thread, which decodes them and queues the samples on a player. The same thread
 * updates the shared `peer_speaking` flag from each decoded payload. Clearing `running` or closing
 * the channel ends the thread, and its failures are logged and clear the guard flag.
 */
#include "quoralin/webrtc_call/audio_playback.hpp"

#include <algorithm>
#include <cmath>

namespace quoralin::webrtc_call {

bool peer_is_speaking(std::span<const float> samples) {
    float sum = 0.0f;
    for (float s : samples) sum += std::fabs(s);
    // The divisor is at least 1, so an empty block has the mean 0 and not 0/0.
    const float mean = sum / static_cast<float>(std::max<std::size_t>(samples.size(), 1));
    return mean > kSpeakingThreshold;
}

Status run_playback_thread(SharedFlag running, SharedFlag peer_speaking, PayloadReceiver payloads,
                           CallAudioDevices& devices) {
    auto output = devices.open_default_output();
    if (!output) return fail("Устройство воспроизведения недоступно");
    std::unique_ptr<OutputStream> stream = std::move(*output);
    std::unique_ptr<Player> player = stream->create_player();
    auto decoder = VoiceDecoder::create();
    if (!decoder) return fail(decoder.error());

    Status outcome;
    for (;;) {
        if (!running->load()) break;
        // A cleared `running` is noticed only after this wait ends, with a payload or with the
        // channel's closing.
        auto payload = payloads.receive_blocking();
        if (!payload) break;
        // Allocated anew for each payload because the player takes the vector over below.
        std::vector<float> samples(kMaxDecodedSamples, 0.0f);
        auto decoded = decoder->decode(*payload, samples);
        if (!decoded) {
            outcome = fail(decoded.error());
            break;
        }
        // Cuts off the unused zeros, which would otherwise lower the mean and be played as
        // silence.
        samples.resize(static_cast<std::size_t>(std::min(*decoded, kMaxDecodedSamples)));
        peer_speaking->store(peer_is_speaking(samples));
        // A backlog is dropped rather than let grow: latency stays under 80 ms of queue.
        if (player->buffers_held() >= kPlayerBacklogLimit) player->discard_all();
        player->append(1, kOpusRate, std::move(samples));
    }
    *decoder = VoiceDecoder{};
    // The player goes before the stream that created it.
    player.reset();
    stream.reset();
    payloads.release();
    return outcome;
}

void playback_thread_main(SharedFlag running, SharedFlag peer_speaking, PayloadReceiver payloads,
                          SharedFlag running_guard, std::shared_ptr<CallAudioDevices> devices, CallLog log) {
    try {
        auto outcome = run_playback_thread(std::move(running), std::move(peer_speaking), std::move(payloads), *devices);
        if (!outcome) {
            log("WebRTC playback stopped: " + outcome.error().message());
            running_guard->store(false);
        }
    } catch (...) {
        log("WebRTC playback panicked; ending only the call session");
        running_guard->store(false);
    }
}

boost::asio::awaitable<void> remote_track_reader_task(std::shared_ptr<media::RemoteTrack> track, PayloadSender payloads) {
    for (;;) {
        auto packet = co_await track->read_rtp();
        if (!packet) break;
        // A full channel drops this payload and reading goes on, so slow playback never holds up
        // the track.
        if (payloads.try_send(std::move(packet->payload)) == SendResult::closed) break;
    }
}

}  // namespace quoralin::webrtc_call

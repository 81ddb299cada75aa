#pragma once
// The call's sound devices on the platform's audio layer: the default input pulled sample by
// sample, and a player that feeds 16-bit playback on the default output from its own thread.
#include <memory>

#include <quoralin/audio/audio_device.hpp>
#include <quoralin/webrtc_call/audio_devices.hpp>
#include <quoralin/webrtc_call/opus_codec.hpp>

namespace quoralin::webrtc_call {

std::shared_ptr<CallAudioDevices> make_call_audio_devices(std::shared_ptr<audio::AudioBackend> backend);

}  // namespace quoralin::webrtc_call

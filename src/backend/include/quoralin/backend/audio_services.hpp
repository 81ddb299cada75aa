#pragma once
// The sound devices the backend records and plays on, and the interface-sound player. The
// PulseAudio back-end serves unless a test has put another in its place.
#include <memory>
#include <string_view>

#include <quoralin/platform/audio/audio_device.hpp>

namespace quoralin::backend {

std::shared_ptr<audio::AudioBackend> audio_backend();
// Tests install a fake; null restores the real one.
void set_audio_backend(std::shared_ptr<audio::AudioBackend> backend);

// Starts the named interface sound and returns at once (see audio::UiSoundPlayer).
void play_interface_sound(std::string_view name);

}  // namespace quoralin::backend

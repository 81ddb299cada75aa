#pragma once
// The sound devices the backend records and plays on, and the interface-sound player. The
// PulseAudio back-end serves unless a test has put another in its place.
#include <chrono>
#include <memory>
#include <string_view>

#include <quoralin/audio/audio_device.hpp>

namespace quoralin::backend {

std::shared_ptr<audio::AudioBackend> audio_backend();
// Tests install a fake; null restores the real one.
void set_audio_backend(std::shared_ptr<audio::AudioBackend> backend);

// Starts the named interface sound and returns at once (see audio::UiSoundPlayer).
void play_interface_sound(std::string_view name);
// At the end of the process: no more interface sounds start, and those playing are waited for
// within `limit`. True when none plays any more.
bool stop_interface_sounds(std::chrono::milliseconds limit);
// No interface sound plays now.
bool interface_sounds_idle();

}  // namespace quoralin::backend

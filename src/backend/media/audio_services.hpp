#pragma once
// The interface-sound player, one for the process: each sound plays on the back-end of the
// backend that asked for it (BackendServices::audio).
#include <chrono>
#include <memory>
#include <string_view>

#include <quoralin/audio/audio_device.hpp>

namespace quoralin::backend {

// Starts the named interface sound on `device` and returns at once (see audio::UiSoundPlayer).
void play_interface_sound(std::string_view name, std::shared_ptr<audio::AudioBackend> device);
// At the end of the process: no more interface sounds start, and those playing are waited for
// within `limit`. True when none plays any more.
bool stop_interface_sounds(std::chrono::milliseconds limit);
// No interface sound plays now.
bool interface_sounds_idle();

}  // namespace quoralin::backend

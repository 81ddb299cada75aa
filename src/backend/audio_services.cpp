/*
 * Plays interface sounds by name and holds the audio backend they go through. A PulseAudio backend
 * is the default, and another can be installed over it at run time. The player is given a callback
 * instead of a backend, so it can ask for the one installed at that moment.
 */
#include "quoralin/backend/audio_services.hpp"

#include <mutex>

#include <quoralin/audio/pulse_audio.hpp>
#include <quoralin/audio/ui_sounds.hpp>

#include "quoralin/backend/worker.hpp"

namespace quoralin::backend {
namespace {

std::mutex& backend_mutex() {
    static auto* const m = new std::mutex;
    return *m;
}

std::shared_ptr<audio::AudioBackend>& installed() {
    static auto* const backend = new std::shared_ptr<audio::AudioBackend>;
    return *backend;
}

}  // namespace

// Never destroyed, like the player: a sound thread still running at exit asks for them.
std::shared_ptr<audio::AudioBackend> audio_backend() {
    static const auto* const pulse = new std::shared_ptr<audio::AudioBackend>(audio::make_pulse_backend());
    std::lock_guard lock(backend_mutex());
    // The pointer is copied under the lock, so a replacement on another thread cannot free the
    // backend this caller holds. Installing null brings the default back.
    return installed() ? installed() : *pulse;
}

void set_audio_backend(std::shared_ptr<audio::AudioBackend> backend) {
    std::lock_guard lock(backend_mutex());
    installed() = std::move(backend);
}

namespace {

audio::UiSoundPlayer& interface_sound_player() {
    static auto* const player = new audio::UiSoundPlayer([] { return audio_backend(); }, [] { fatal_spawn_failure(); });
    return *player;
}

}  // namespace

void play_interface_sound(std::string_view name) { interface_sound_player().play(name); }

bool stop_interface_sounds(std::chrono::milliseconds limit) {
    interface_sound_player().stop();
    return interface_sound_player().wait_idle(limit);
}

bool interface_sounds_idle() { return interface_sound_player().wait_idle(std::chrono::milliseconds(0)); }

}  // namespace quoralin::backend

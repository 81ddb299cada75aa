/*
 * Passes play, stop and wait requests to one process-wide sound player, built on first use. The
 * device comes with each play request, since the player's own source yields null.
 */
#include "media/audio_services.hpp"

#include <quoralin/audio/ui_sounds.hpp>

#include "quoralin/backend/worker.hpp"

namespace quoralin::backend {
namespace {

audio::UiSoundPlayer& interface_sound_player() {
    // Never destroyed: a sound thread still running at exit reaches it.
    static auto* const player = new audio::UiSoundPlayer([] { return std::shared_ptr<audio::AudioBackend>(); },
                                                         [] { fatal_spawn_failure(); });
    return *player;
}

}  // namespace

void play_interface_sound(std::string_view name, std::shared_ptr<audio::AudioBackend> device) {
    interface_sound_player().play(name, std::move(device));
}

bool stop_interface_sounds(std::chrono::milliseconds limit) {
    // Stopping comes first, so no new sound can start and prolong the wait.
    interface_sound_player().stop();
    return interface_sound_player().wait_idle(limit);
}

// A zero limit turns the wait into a plain question.
bool interface_sounds_idle() { return interface_sound_player().wait_idle(std::chrono::milliseconds(0)); }

}  // namespace quoralin::backend

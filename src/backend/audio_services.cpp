#include "quoralin/backend/audio_services.hpp"

#include <mutex>

#include <quoralin/platform/audio/pulse_audio.hpp>
#include <quoralin/platform/audio/ui_sounds.hpp>

#include "quoralin/backend/worker.hpp"

namespace quoralin::backend {
namespace {

std::mutex& backend_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<audio::AudioBackend>& installed() {
    static std::shared_ptr<audio::AudioBackend> backend;
    return backend;
}

}  // namespace

std::shared_ptr<audio::AudioBackend> audio_backend() {
    static const std::shared_ptr<audio::AudioBackend> pulse = audio::make_pulse_backend();
    std::lock_guard lock(backend_mutex());
    return installed() ? installed() : pulse;
}

void set_audio_backend(std::shared_ptr<audio::AudioBackend> backend) {
    std::lock_guard lock(backend_mutex());
    installed() = std::move(backend);
}

void play_interface_sound(std::string_view name) {
    static audio::UiSoundPlayer player([] { return audio_backend(); }, [] { fatal_spawn_failure(); });
    player.play(name);
}

}  // namespace quoralin::backend

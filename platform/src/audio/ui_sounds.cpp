#include "quoralin/platform/audio/ui_sounds.hpp"

#include <optional>
#include <system_error>
#include <thread>

#include "quoralin/platform/audio/wav.hpp"
#include "ui_sound_tones.hpp"

namespace quoralin::audio {
namespace {

std::optional<std::size_t> sound_index(std::string_view name) {
    for (std::size_t i = 0; i < kUiSoundNames.size(); ++i)
        if (kUiSoundNames[i] == name) return i;
    return std::nullopt;
}

}  // namespace

std::span<const std::uint8_t> builtin_ui_sound(std::string_view name) {
    const auto index = sound_index(name);
    if (!index) return {};
    static const std::array<std::vector<std::uint8_t>, kUiSoundNames.size()> sounds = [] {
        std::array<std::vector<std::uint8_t>, kUiSoundNames.size()> all;
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = tones::render_ui_sound(kUiSoundNames[i]);
        return all;
    }();
    return sounds[*index];
}

std::string_view play_failure_text(PlayFailure failure) {
    switch (failure) {
        case PlayFailure::no_output: return "Устройство воспроизведения недоступно";
        case PlayFailure::bad_wav: return "Не удалось декодировать голосовое";
    }
    return "Устройство воспроизведения недоступно";
}

tl::expected<void, PlayFailure> play_wav_sound(AudioBackend& backend, std::span<const std::uint8_t> wav) {
    auto devices = backend.output_devices();
    if (!devices) return tl::unexpected(PlayFailure::no_output);
    auto audio = read_wav(wav);
    if (!audio) return tl::unexpected(PlayFailure::bad_wav);
    const AudioFormat format{audio->channels, audio->rate};
    for (auto& device : *devices) {
        auto stream = device->open_playback(format);
        if (!stream) continue;
        // A failure in the middle of a sound is as silent as the sound itself.
        if ((*stream)->write(audio->samples)) (void)(*stream)->drain();
        return {};
    }
    return tl::unexpected(PlayFailure::no_output);
}

UiSoundPlayer::UiSoundPlayer(std::function<std::shared_ptr<AudioBackend>()> backend, std::function<void()> spawn_failed)
    : shared_(std::make_shared<Shared>()), spawn_failed_(std::move(spawn_failed)) {
    shared_->backend = std::move(backend);
}

bool UiSoundPlayer::playing(std::string_view name) const {
    const auto index = sound_index(name);
    return index && shared_->playing[*index].load();
}

bool UiSoundPlayer::play(std::string_view name) {
    const auto index = sound_index(name);
    if (!index) return false;
    if (shared_->playing[*index].exchange(true)) return false;
    const std::span<const std::uint8_t> wav = builtin_ui_sound(name);
    try {
        std::thread([shared = shared_, index = *index, wav] {
            if (auto backend = shared->backend()) (void)play_wav_sound(*backend, wav);
            shared->playing[index].store(false);
        }).detach();
    } catch (const std::system_error&) {
        shared_->playing[*index].store(false);
        spawn_failed_();
    }
    return true;
}

}  // namespace quoralin::audio

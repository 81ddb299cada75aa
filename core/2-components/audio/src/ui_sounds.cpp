/*
 * Plays WAV sounds on the first output device that opens, and runs the named ones on detached
 * threads. UiSoundPlayer::play marks the sound as playing, counts a thread and starts it; the
 * thread gets a backend, plays the rendered file and takes both marks back. The marks live in a
 * Shared block that the threads co-own, so a sound can outlast its player. Call stop() before
 * wait_idle(), or later play() calls can add new sounds during the wait.
 */
#include "quoralin/audio/ui_sounds.hpp"

#include <optional>
#include <system_error>
#include <thread>

#include "quoralin/wav/wav.hpp"
#include "ui_sound_tones.hpp"

namespace quoralin::audio {
namespace {

std::optional<std::size_t> sound_index(std::string_view name) {
    for (std::size_t i = 0; i < kUiSoundNames.size(); ++i)
        if (kUiSoundNames[i] == name) return i;
    return std::nullopt;
}

// The first of `devices` that takes a stream in `format`.
Result<std::unique_ptr<PlaybackStream>, PlayFailure> open_on(std::vector<std::unique_ptr<OutputDevice>>& devices,
                                                             AudioFormat format) {
    for (auto& device : devices)
        if (auto stream = device->open_playback(format)) return std::move(*stream);
    return tl::unexpected(PlayFailure::no_output);
}

}  // namespace

std::span<const std::uint8_t> builtin_ui_sound(std::string_view name) {
    const auto index = sound_index(name);
    if (!index) return {};
    // Never destroyed: a sound thread may still read its file while the process exits.
    using Files = std::array<std::vector<std::uint8_t>, kUiSoundNames.size()>;
    // The first request renders all the sounds at once; the static's initialisation makes other
    // threads wait until the table is complete.
    static const Files* const sounds = [] {
        auto* all = new Files;
        for (std::size_t i = 0; i < all->size(); ++i) (*all)[i] = tones::render_ui_sound(kUiSoundNames[i]);
        return all;
    }();
    return (*sounds)[*index];
}

std::string_view play_failure_text(PlayFailure failure) {
    switch (failure) {
        case PlayFailure::no_output: return "Устройство воспроизведения недоступно";
        case PlayFailure::bad_wav: return "Не удалось декодировать голосовое";
    }
    return "Устройство воспроизведения недоступно";
}

Result<std::unique_ptr<PlaybackStream>, PlayFailure> open_output(AudioBackend& backend, AudioFormat format) {
    auto devices = backend.output_devices();
    if (!devices) return tl::unexpected(PlayFailure::no_output);
    return open_on(*devices, format);
}

Result<void, PlayFailure> play_wav_sound(AudioBackend& backend, std::span<const std::uint8_t> wav) {
    auto devices = backend.output_devices();
    if (!devices) return tl::unexpected(PlayFailure::no_output);
    // Decoded only after the devices are listed, so a failed listing answers no_output even when
    // the file is bad too.
    auto audio = read_wav(wav);
    if (!audio) return tl::unexpected(PlayFailure::bad_wav);
    auto stream = open_on(*devices, AudioFormat{audio->channels, audio->rate});
    if (!stream) return tl::unexpected(stream.error());
    // A failure in the middle of a sound is as silent as the sound itself.
    if ((*stream)->write(audio->samples)) (void)(*stream)->drain();
    return {};
}

UiSoundPlayer::UiSoundPlayer(std::function<std::shared_ptr<AudioBackend>()> backend, std::function<void()> spawn_failed)
    : shared_(std::make_shared<Shared>()), spawn_failed_(std::move(spawn_failed)) {
    shared_->backend = std::move(backend);
}

bool UiSoundPlayer::playing(std::string_view name) const {
    const auto index = sound_index(name);
    return index && shared_->playing[*index].load();
}

// Only refuses later play() calls; sounds already running go on to their end.
void UiSoundPlayer::stop() { shared_->stopped.store(true); }

// True once no sound thread is counted, false when the limit passes first.
bool UiSoundPlayer::wait_idle(std::chrono::milliseconds limit) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->idle.wait_for(lock, limit, [&] { return shared_->threads == 0; });
}

bool UiSoundPlayer::play(std::string_view name) { return play(name, nullptr); }

bool UiSoundPlayer::play(std::string_view name, std::shared_ptr<AudioBackend> backend) {
    const auto index = sound_index(name);
    if (!index || shared_->stopped.load()) return false;
    // Test and set in one step: of two simultaneous calls for the same name only one gets through,
    // while different names may sound together.
    if (shared_->playing[*index].exchange(true)) return false;
    const std::span<const std::uint8_t> wav = builtin_ui_sound(name);
    // Counted before it starts, so a wait that begins at once still sees it.
    auto thread_ended = [](Shared& shared) {
        // Count and notice change under the mutex that wait_idle() holds while testing, so its
        // wake-up can't be missed.
        std::lock_guard lock(shared.mutex);
        if (--shared.threads == 0) shared.idle.notify_all();
    };
    {
        std::lock_guard lock(shared_->mutex);
        ++shared_->threads;
    }
    try {
        // The thread captures `shared`, not `this`, because the player may be gone before the
        // sound ends.
        std::thread([shared = shared_, index = *index, wav, thread_ended, backend = std::move(backend)]() mutable {
            // The backend function runs on the sound thread, so a slow one doesn't hold up the
            // caller; a null backend means no sound.
            if (!backend) backend = shared->backend();
            if (backend) (void)play_wav_sound(*backend, wav);
            // Cleared before the thread is counted out, so once wait_idle() succeeds no finished
            // sound is still reported as playing.
            shared->playing[index].store(false);
            thread_ended(*shared);
        }).detach();
    } catch (const std::system_error&) {
        // No thread exists to take back the mark and the count, so both are undone here; otherwise
        // this name would stay blocked and wait_idle() would time out.
        shared_->playing[*index].store(false);
        thread_ended(*shared_);
        spawn_failed_();
    }
    return true;
}

}  // namespace quoralin::audio

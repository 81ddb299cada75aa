#pragma once
// The five interface sounds built into the program and their player. Each sound plays on a
// thread of its own on the default output (falling back to the other outputs) and the call
// returns at once. At most one sound of each name plays at a time: asking for a name that is
// still playing does nothing, so a burst of new messages makes one sound, not a hundred sound
// server connections; different names still overlap.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include <quoralin/common/result.hpp>

#include "quoralin/audio/audio_device.hpp"

namespace quoralin::audio {

inline constexpr std::array<std::string_view, 5> kUiSoundNames{"error", "call_end", "call_ring", "message_in",
                                                               "message_out"};

// The complete WAV file of a sound (mono, 44100 Hz, 16-bit, with a LIST chunk); empty for any
// other name. Names are compared exactly.
std::span<const std::uint8_t> builtin_ui_sound(std::string_view name);

enum class PlayFailure {
    no_output,  // no output device could be opened
    bad_wav,    // the buffer is not a readable WAV
};
std::string_view play_failure_text(PlayFailure failure);

// A playback stream in `format` on the default output, or on the first other output that
// takes it.
Result<std::unique_ptr<PlaybackStream>, PlayFailure> open_output(AudioBackend& backend, AudioFormat format);

// Plays one WAV buffer unchanged (unit gain, normal speed) and returns when it has played.
Result<void, PlayFailure> play_wav_sound(AudioBackend& backend, std::span<const std::uint8_t> wav);

class UiSoundPlayer {
public:
    // `backend` is asked on every sound, so a replaced back-end takes effect at once.
    // `spawn_failed` runs when no thread can be made and must not return.
    UiSoundPlayer(std::function<std::shared_ptr<AudioBackend>()> backend, std::function<void()> spawn_failed);

    // True when a sound was started; false for a name outside the five, a sound still playing
    // or a player that has been stopped.
    bool play(std::string_view name);
    // The same on the given back-end instead of the one the player asks for.
    bool play(std::string_view name, std::shared_ptr<AudioBackend> backend);

    // Whether the sound of that name is playing now.
    bool playing(std::string_view name) const;

    // Starts no more sounds; those playing play out.
    void stop();
    // Waits until no sound plays or `limit` has passed; true when none plays.
    bool wait_idle(std::chrono::milliseconds limit) const;

private:
    struct Shared {
        std::function<std::shared_ptr<AudioBackend>()> backend;
        std::array<std::atomic<bool>, kUiSoundNames.size()> playing{};
        std::atomic<bool> stopped{false};
        mutable std::mutex mutex;
        mutable std::condition_variable idle;
        int threads = 0;  // sound threads not yet ended; guarded by `mutex`
    };
    std::shared_ptr<Shared> shared_;
    std::function<void()> spawn_failed_;
};

}  // namespace quoralin::audio

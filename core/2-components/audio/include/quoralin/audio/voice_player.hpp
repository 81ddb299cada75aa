#pragma once
// Plays one voice note on a thread of its own. Every start opens a fresh stream on whatever
// output is the default then (falling back to the others), so a changed default, a removed
// output or an output that came back at another rate never leaves a note playing into nothing;
// a stream that fails in the middle is opened again where the note had got to. When no output
// takes the note it stops and says so: its place only moves as the sound server plays it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include <quoralin/common/result.hpp>
#include <quoralin/wav/wav.hpp>

#include "quoralin/audio/audio_device.hpp"
#include "quoralin/audio/ui_sounds.hpp"

namespace quoralin::audio {

enum class VoiceState { stopped, playing, paused };

struct VoiceStatus {
    VoiceState state = VoiceState::stopped;
    std::chrono::milliseconds position{0};  // of the note, as played out of the speaker
    std::chrono::milliseconds duration{0};
    std::optional<PlayFailure> failure;     // why the last start or stream ended early
};

class VoicePlayer {
public:
    // `changed` runs on the player's thread whenever the state or the failure changes.
    explicit VoicePlayer(std::function<void()> changed = {});
    ~VoicePlayer();
    VoicePlayer(const VoicePlayer&) = delete;
    VoicePlayer& operator=(const VoicePlayer&) = delete;

    // Stops what plays and takes this WAV file as the note; an unreadable file leaves no note.
    Result<void, PlayFailure> load(std::span<const std::uint8_t> wav);
    // Starts or resumes on `backend`; a finished note starts from the beginning.
    void play(std::shared_ptr<AudioBackend> backend);
    void pause();
    void stop();
    void seek(std::chrono::milliseconds position);
    void set_speed(double speed);
    void set_volume(double volume);  // 0 to 1
    VoiceStatus status() const;

private:
    void halt(std::unique_lock<std::mutex>& lock, VoiceState next);
    void start(std::unique_lock<std::mutex>& lock);
    void run(std::shared_ptr<AudioBackend> backend);
    void notify();
    std::chrono::milliseconds to_ms(std::size_t frames) const;

    std::function<void()> changed_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;  // tells a thread waiting out a note's tail to look at cancel_
    std::thread thread_;
    std::shared_ptr<const WavAudio> note_;
    std::shared_ptr<AudioBackend> backend_;  // the one the last play asked for
    VoiceState state_ = VoiceState::stopped;
    std::size_t frame_ = 0;   // next frame to hand to the stream
    std::size_t behind_ = 0;  // of those, frames the stream still holds unplayed
    bool cancel_ = false;
    double speed_ = 1.0;
    double volume_ = 1.0;
    std::optional<PlayFailure> failure_;
};

}  // namespace quoralin::audio

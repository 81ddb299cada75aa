#pragma once
// Records a voice note from the default input until a shared flag turns false: every frame's
// channels are averaged into one 16-bit sample at the device's own rate, with no other
// processing, and the result is a complete mono WAV file held in memory.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <quoralin/common/result.hpp>

#include "quoralin/audio/audio_device.hpp"

namespace quoralin::audio {

// The largest file that still goes up as one blob; a recording ends by itself when one more
// sample would pass it.
inline constexpr std::size_t kMaxVoiceWavBytes = 25165824;
// The largest sample count whose RIFF length still fits in 32 bits.
inline constexpr std::uint64_t kMaxWavSamples = 2147483629;

struct RecordedVoiceNote {
    std::vector<std::uint8_t> wav;
    std::uint32_t duration_ms = 0;
    // The size limit ended the capture, not the flag.
    bool reached_size_limit = false;
};

enum class RecordFailure {
    no_input,      // no default input device
    no_format,     // its format cannot be read
    open_failed,   // the capture stream cannot be opened
    too_short,     // under 1000 ms of audio or under 0.9 s of wall time
    too_large,     // more samples than one WAV data chunk holds
};

// The user's text for each failure.
std::string_view record_failure_text(RecordFailure failure);

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct RecorderOptions {
    MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
    std::size_t max_wav_bytes = kMaxVoiceWavBytes;
};

// Blocks for the whole recording. `active` is read between frames only, so the first frame is
// always taken and clearing it ends the capture after the frame being read.
Result<RecordedVoiceNote, RecordFailure> record_voice_note(AudioBackend& backend, const std::atomic<bool>& active,
                                                                  const RecorderOptions& options = {});

}  // namespace quoralin::audio

#pragma once
// Sound devices as the client uses them: capture from the default input in that device's own
// format, and 16-bit playback on an output device. The PulseAudio back-end is the real one; tests
// put a fake in its place. Every call may come from any thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <quoralin/common/result.hpp>

namespace quoralin::audio {

struct AudioFormat {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;  // frames per second

    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // Blocks until samples arrive, then fills the front of `out` with interleaved samples,
    // nominally in [-1, 1], and answers how many. 0 means the stream has ended for good. A
    // stream error goes to the back-end's own error report and ends the stream.
    virtual std::size_t read(std::span<float> out) = 0;
    // How many frames were captured before now and are not read yet: what a busy reader is
    // behind. 0 when the back-end cannot tell.
    virtual std::size_t captured_unread_frames() { return 0; }
};

class PlaybackStream {
public:
    virtual ~PlaybackStream() = default;
    // Interleaved 16-bit samples in the stream's format, played unchanged.
    virtual Status write(std::span<const std::int16_t> samples) = 0;
    // Blocks until everything written has been played.
    virtual Status drain() = 0;
    // How many written frames have not been played yet; 0 when the back-end cannot tell.
    virtual std::size_t queued_frames() { return 0; }
};

class InputDevice {
public:
    virtual ~InputDevice() = default;
    // The device's own channel count and rate.
    virtual Result<AudioFormat> default_format() = 0;
    virtual Result<std::unique_ptr<CaptureStream>> open_capture(AudioFormat format) = 0;
};

class OutputDevice {
public:
    virtual ~OutputDevice() = default;
    virtual const std::string& name() const = 0;
    virtual Result<std::unique_ptr<PlaybackStream>> open_playback(AudioFormat format) = 0;
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    // The system's default input; an error when there is none or no sound server.
    virtual Result<std::unique_ptr<InputDevice>> default_input() = 0;
    // Every output device, the default one first; an error when there is none.
    virtual Result<std::vector<std::unique_ptr<OutputDevice>>> output_devices() = 0;
    // Readies what a first stream needs (libraries, a server connection) on a thread of its
    // own, so the first press does not wait for it; nothing for a back-end with nothing to ready.
    virtual void warm_up() {}
};

}  // namespace quoralin::audio

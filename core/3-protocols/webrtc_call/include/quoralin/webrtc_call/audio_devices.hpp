#pragma once
// The sound devices a call uses: the default microphone, pulled one sample at a time in its
// own rate and channel layout, and a player on the default output's mixer that queues
// buffers of 32-bit float samples. The platform's audio layer stands behind this; tests use a
// fake. Each call may come from any thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <quoralin/common/result.hpp>

namespace quoralin::webrtc_call {

struct InputConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

class InputStream {
public:
    virtual ~InputStream() = default;
    // The next interleaved sample at full scale ±1.0, waiting until one is there; none once
    // the device has failed and nothing is left.
    virtual std::optional<float> next_sample() = 0;
};

class InputDevice {
public:
    virtual ~InputDevice() = default;
    virtual Result<InputConfig> default_input_config() = 0;
    // Fails when the device cannot give its samples as floats in that configuration.
    virtual Result<std::unique_ptr<InputStream>> open_input(const InputConfig& config) = 0;
};

class Player {
public:
    virtual ~Player() = default;
    // Buffers queued plus the one playing.
    virtual std::size_t buffers_held() const = 0;
    // Plays after what is held, at unity volume; the mixer converts rate and layout.
    virtual void append(std::uint16_t channels, std::uint32_t sample_rate, std::vector<float> samples) = 0;
    // Drops everything held and returns once the mixer has let go of it.
    virtual void discard_all() = 0;
};

class OutputStream {
public:
    virtual ~OutputStream() = default;
    virtual std::unique_ptr<Player> create_player() = 0;
};

class CallAudioDevices {
public:
    virtual ~CallAudioDevices() = default;
    // An error when there is no microphone (or no sound server).
    virtual Result<std::unique_ptr<InputDevice>> default_input_device() = 0;
    virtual Result<std::unique_ptr<OutputStream>> open_default_output() = 0;
};

}  // namespace quoralin::webrtc_call

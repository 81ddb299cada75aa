#pragma once
// Sound devices for the call's audio tests: a microphone that plays a function of the sample
// index (optionally at its real rate), and a player that keeps every buffer it was given.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "quoralin/webrtc_call/audio_devices.hpp"

namespace quoralin::webrtc_call::test {

enum class InputFault { none, no_device, no_config, open_fails };

struct FakeMicrophone {
    InputConfig config{48000, 1};
    // The interleaved sample at an index; it may also act on the test's behalf (or throw).
    std::function<float(std::uint64_t index)> sample = [](std::uint64_t) { return 0.0f; };
    // Samples before the stream ends, as when the device fails.
    std::uint64_t total = std::numeric_limits<std::uint64_t>::max();
    // Deliver no faster than the device's rate.
    bool real_time = false;
};

struct PlayerRecord {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<float>> appended;  // every buffer, discarded or not
    std::size_t held = 0;
    int discards = 0;
    std::uint16_t last_channels = 0;
    std::uint32_t last_rate = 0;
    // Runs inside append, before the buffer is kept.
    std::function<void()> on_append;

    std::size_t appended_count() const {
        std::lock_guard lock(mutex);
        return appended.size();
    }
};

class FakeAudioDevices final : public CallAudioDevices {
public:
    FakeMicrophone microphone;
    InputFault input_fault = InputFault::none;
    bool no_output = false;
    std::shared_ptr<PlayerRecord> player = std::make_shared<PlayerRecord>();
    std::atomic<std::uint64_t> pulled{0};

    Result<std::unique_ptr<InputDevice>> default_input_device() override;
    Result<std::unique_ptr<OutputStream>> open_default_output() override;
};

}  // namespace quoralin::webrtc_call::test

/*
 * Implements the fake input and output chain behind FakeAudioDevices. Each open step first checks
 * for a configured fault, then hands out an object tied to shared state. Input streams read the
 * microphone settings and advance the pulled counter, while players write what they receive into a
 * PlayerRecord that tests can inspect after the player is gone.
 */
#include "fake_devices.hpp"

#include <chrono>
#include <thread>

namespace quoralin::webrtc_call::test {
namespace {

class FakeStream final : public InputStream {
public:
    explicit FakeStream(FakeAudioDevices& devices) : devices_(devices), start_(std::chrono::steady_clock::now()) {}

    // The position is kept in the shared pulled counter and not in the stream, so a second stream
    // would go on where the first stopped. Once total is reached the counter no longer moves, and
    // each further call reports the end again.
    std::optional<float> next_sample() override {
        const FakeMicrophone& mic = devices_.microphone;
        const std::uint64_t index = devices_.pulled.load();
        if (index >= mic.total) return std::nullopt;
        // The clock is consulted every 480 samples, 10 ms in mono at 48 kHz. The target is counted
        // from the start: sample 4800 is due at 0.1 s, so a late wake-up does not add to later
        // ones.
        if (mic.real_time && index % 480 == 0) {
            const double seconds = static_cast<double>(index) / (double(mic.config.sample_rate) * mic.config.channels);
            std::this_thread::sleep_until(start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                       std::chrono::duration<double>(seconds)));
        }
        const float value = mic.sample(index);
        // Counted after the callback, so a callback that throws leaves its sample uncounted.
        devices_.pulled.store(index + 1);
        return value;
    }

private:
    FakeAudioDevices& devices_;
    std::chrono::steady_clock::time_point start_;
};

class FakeInput final : public InputDevice {
public:
    explicit FakeInput(FakeAudioDevices& devices) : devices_(devices) {}

    Result<InputConfig> default_input_config() override {
        if (devices_.input_fault == InputFault::no_config) return fail("no configuration");
        return devices_.microphone.config;
    }

    Result<std::unique_ptr<InputStream>> open_input(const InputConfig&) override {
        if (devices_.input_fault == InputFault::open_fails) return fail("cannot open");
        return std::unique_ptr<InputStream>(std::make_unique<FakeStream>(devices_));
    }

private:
    FakeAudioDevices& devices_;
};

class FakePlayer final : public Player {
public:
    explicit FakePlayer(std::shared_ptr<PlayerRecord> record) : record_(std::move(record)) {}

    std::size_t buffers_held() const override {
        std::lock_guard lock(record_->mutex);
        return record_->held;
    }

    void append(std::uint16_t channels, std::uint32_t rate, std::vector<float> samples) override {
        // Runs before the lock is taken, so the hook may use the record's locking methods. If it
        // throws, the buffer is not kept.
        if (record_->on_append) record_->on_append();
        std::lock_guard lock(record_->mutex);
        record_->appended.push_back(std::move(samples));
        // Nothing is ever played, so this count falls only through discard_all.
        record_->held += 1;
        record_->last_channels = channels;
        record_->last_rate = rate;
        record_->changed.notify_all();
    }

    void discard_all() override {
        std::lock_guard lock(record_->mutex);
        record_->held = 0;
        record_->discards += 1;
    }

private:
    std::shared_ptr<PlayerRecord> record_;
};

class FakeOutput final : public OutputStream {
public:
    explicit FakeOutput(std::shared_ptr<PlayerRecord> record) : record_(std::move(record)) {}
    std::unique_ptr<Player> create_player() override { return std::make_unique<FakePlayer>(record_); }

private:
    std::shared_ptr<PlayerRecord> record_;
};

}  // namespace

// The device and its streams keep a reference to this object, which must outlive them.
Result<std::unique_ptr<InputDevice>> FakeAudioDevices::default_input_device() {
    if (input_fault == InputFault::no_device) return fail("no input device");
    return std::unique_ptr<InputDevice>(std::make_unique<FakeInput>(*this));
}

Result<std::unique_ptr<OutputStream>> FakeAudioDevices::open_default_output() {
    if (no_output) return fail("no output device");
    return std::unique_ptr<OutputStream>(std::make_unique<FakeOutput>(player));
}

}  // namespace quoralin::webrtc_call::test

/*
 * Stands in for a sound server in memory: recordings come from a script, and playback is appended
 * to a vector that a test can read. The backend hands out devices and the devices hand out
 * streams; all but the capture stream keep a reference to the backend, so it must outlive them.
 * They share its state under one mutex, and a condition variable wakes tests that wait for streams
 * to open, close or take samples. A capture stream gets its own copy of the script when it is
 * opened, so a later set_capture() does not change it.
 */
#include "quoralin/audio_testing/fake_audio.hpp"

#include <algorithm>
#include <string>

namespace quoralin::testing {

class FakeCaptureStream final : public audio::CaptureStream {
public:
    explicit FakeCaptureStream(FakeCapture script) : script_(std::move(script)) {}

    // Gives at most max_read samples, and answers 0 at the end of a script that does not repeat,
    // or at once for an empty one. Five samples with max_read 2, read into a buffer of four, come
    // as 2, 2, 1 and then 0.
    std::size_t read(std::span<float> out) override {
        // The hook sees the count delivered before this read, and this method does not hold the
        // backend's mutex while it runs.
        if (script_.before_read) script_.before_read(delivered_);
        const std::size_t total = script_.samples.size();
        if (total == 0 || (!script_.repeat && at_ >= total)) return 0;
        std::size_t n = std::min(out.size(), script_.max_read);
        if (!script_.repeat) n = std::min(n, total - at_);
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = script_.samples[at_];
            at_ = (at_ + 1 == total && script_.repeat) ? 0 : at_ + 1;
        }
        delivered_ += n;
        return n;
    }

    std::size_t captured_unread_frames() override { return script_.unread_frames; }

private:
    FakeCapture script_;
    std::size_t at_ = 0;
    std::uint64_t delivered_ = 0;
};

class FakeInput final : public audio::InputDevice {
public:
    explicit FakeInput(FakeAudioBackend& owner) : owner_(owner) {}

    Result<audio::AudioFormat> default_format() override {
        std::lock_guard lock(owner_.mutex_);
        if (owner_.fault_ == FakeInputFault::no_format) return fail("no format");
        return owner_.capture_.format;
    }

    Result<std::unique_ptr<audio::CaptureStream>> open_capture(audio::AudioFormat format) override {
        std::lock_guard lock(owner_.mutex_);
        if (owner_.fault_ == FakeInputFault::open_fails) return fail("cannot open");
        if (!(format == owner_.capture_.format)) return fail("format differs from the device's");
        return std::unique_ptr<audio::CaptureStream>(new FakeCaptureStream(owner_.capture_));
    }

private:
    FakeAudioBackend& owner_;
};

class FakePlayback final : public audio::PlaybackStream {
public:
    explicit FakePlayback(FakeAudioBackend& owner) : owner_(owner) {}
    // Lowers open_now_ but leaves opened_ alone, so a stream that has come and gone still counts
    // for wait_playback_opened().
    ~FakePlayback() override {
        std::lock_guard lock(owner_.mutex_);
        --owner_.open_now_;
        owner_.changed_.notify_all();
    }

    Status write(std::span<const std::int16_t> samples) override {
        std::lock_guard lock(owner_.mutex_);
        // A write that would pass the limit stores nothing and clears the limit, so just one write
        // fails. With a limit of 100 and 60 samples played, a write of 50 fails, and the same
        // write tried again is taken.
        if (owner_.fail_after_ && owner_.played_.size() + samples.size() > *owner_.fail_after_) {
            owner_.fail_after_.reset();
            return fail("the output went away");
        }
        owner_.played_.insert(owner_.played_.end(), samples.begin(), samples.end());
        owner_.changed_.notify_all();
        return {};
    }

    Status drain() override {
        std::unique_lock lock(owner_.mutex_);
        // The wait gives up the mutex, so release_playback() and other streams can go on while
        // this one is held.
        owner_.changed_.wait(lock, [&] { return !owner_.held_; });
        return {};
    }

    std::size_t queued_frames() override {
        std::lock_guard lock(owner_.mutex_);
        return owner_.queued_;
    }

private:
    FakeAudioBackend& owner_;
};

class FakeOutput final : public audio::OutputDevice {
public:
    explicit FakeOutput(FakeAudioBackend& owner) : owner_(owner) {}
    const std::string& name() const override { return name_; }

    Result<std::unique_ptr<audio::PlaybackStream>> open_playback(audio::AudioFormat format) override {
        std::lock_guard lock(owner_.mutex_);
        ++owner_.opened_;
        ++owner_.open_now_;
        owner_.last_format_ = format;
        owner_.changed_.notify_all();
        return std::unique_ptr<audio::PlaybackStream>(new FakePlayback(owner_));
    }

private:
    FakeAudioBackend& owner_;
    std::string name_ = "fake-output";
};

void FakeAudioBackend::set_capture(FakeCapture capture) {
    std::lock_guard lock(mutex_);
    capture_ = std::move(capture);
}

void FakeAudioBackend::set_input_fault(FakeInputFault fault) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
}

void FakeAudioBackend::fail_write_after(std::size_t samples) {
    std::lock_guard lock(mutex_);
    fail_after_ = samples;
}

void FakeAudioBackend::set_no_output(bool none) {
    std::lock_guard lock(mutex_);
    no_output_ = none;
}

void FakeAudioBackend::hold_playback() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void FakeAudioBackend::release_playback() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
}

void FakeAudioBackend::set_queued_frames(std::size_t frames) {
    std::lock_guard lock(mutex_);
    queued_ = frames;
}

int FakeAudioBackend::playback_streams_opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

int FakeAudioBackend::playback_streams_open() const {
    std::lock_guard lock(mutex_);
    return open_now_;
}

std::vector<std::int16_t> FakeAudioBackend::played() const {
    std::lock_guard lock(mutex_);
    return played_;
}

audio::AudioFormat FakeAudioBackend::last_playback_format() const {
    std::lock_guard lock(mutex_);
    return last_format_;
}

// True at once when no stream was ever opened, so a test that expects one has to wait for
// wait_playback_opened() first.
bool FakeAudioBackend::wait_playback_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return open_now_ == 0; });
}

bool FakeAudioBackend::wait_playback_opened(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return opened_ >= count; });
}

// Counts the samples of all streams together, as they append to the same vector.
bool FakeAudioBackend::wait_played(std::size_t samples, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return played_.size() >= samples; });
}

// Of the input faults, no_input alone fails here; no_format and open_fails still give a device,
// whose own methods then fail.
Result<std::unique_ptr<audio::InputDevice>> FakeAudioBackend::default_input() {
    std::lock_guard lock(mutex_);
    if (fault_ == FakeInputFault::no_input) return fail("no input");
    return std::unique_ptr<audio::InputDevice>(new FakeInput(*this));
}

Result<std::vector<std::unique_ptr<audio::OutputDevice>>> FakeAudioBackend::output_devices() {
    std::lock_guard lock(mutex_);
    if (no_output_) return fail("no output");
    std::vector<std::unique_ptr<audio::OutputDevice>> devices;
    devices.push_back(std::make_unique<FakeOutput>(*this));
    return devices;
}

}  // namespace quoralin::testing

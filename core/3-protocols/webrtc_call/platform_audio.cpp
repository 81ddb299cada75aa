/*
 * Adapts the platform's audio layer to the call's device interfaces. Capture is read in blocks and
 * handed out sample by sample; playback buffers are converted to mono 16-bit at 48 kHz in append,
 * queued, and written to the device by the player's own thread. The queue and the flags playing_,
 * cut_ and stopping_ are shared under one mutex, with one condition variable waking both the
 * worker and whoever waits in discard_all. The device write happens outside that mutex.
 */
#include "quoralin/webrtc_call/platform_audio.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quoralin::webrtc_call {
namespace {

constexpr std::size_t kReadSamples = 480;
// The player hands the device at most this much at a time, so a discard is heard at once.
constexpr std::uint32_t kWriteMs = 10;
// What the call plays: mono at the Opus rate.
constexpr audio::AudioFormat kPlaybackFormat{1, kOpusRate};

class LayerInputStream final : public InputStream {
public:
    explicit LayerInputStream(std::unique_ptr<audio::CaptureStream> stream) : stream_(std::move(stream)) {}

    std::optional<float> next_sample() override {
        // Refills once the block is used up. An empty read leaves both counters at 0, so it is
        // reported as none and the next call reads the device again.
        if (next_ == filled_) {
            buffer_.resize(kReadSamples);
            filled_ = stream_->read(buffer_);
            next_ = 0;
            if (filled_ == 0) return std::nullopt;
        }
        return buffer_[next_++];
    }

private:
    std::unique_ptr<audio::CaptureStream> stream_;
    std::vector<float> buffer_;
    std::size_t filled_ = 0;
    std::size_t next_ = 0;
};

class LayerInputDevice final : public InputDevice {
public:
    explicit LayerInputDevice(std::unique_ptr<audio::InputDevice> device) : device_(std::move(device)) {}

    Result<InputConfig> default_input_config() override {
        auto format = device_->default_format();
        if (!format) return fail(format.error());
        // InputConfig holds the rate first and AudioFormat the channels first, so the two are
        // swapped here and back again in open_input.
        return InputConfig{format->rate, format->channels};
    }

    Result<std::unique_ptr<InputStream>> open_input(const InputConfig& config) override {
        auto stream = device_->open_capture(audio::AudioFormat{config.channels, config.sample_rate});
        if (!stream) return fail(stream.error());
        return std::unique_ptr<InputStream>(std::make_unique<LayerInputStream>(std::move(*stream)));
    }

private:
    std::unique_ptr<audio::InputDevice> device_;
};

std::int16_t to_i16(float s) {
    // NaN would pass through the clamp and has no defined integer result, so it becomes silence.
    // Otherwise 1.0 gives 32767 and -1.0 gives -32767; the value -32768 is not produced.
    if (std::isnan(s)) return 0;
    return static_cast<std::int16_t>(std::lrint(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
}

// The buffer in the playback format: channels averaged or repeated, the rate brought over by
// the nearest earlier sample.
std::vector<std::int16_t> convert(std::uint16_t channels, std::uint32_t rate, const std::vector<float>& samples) {
    // A buffer without a layout or rate converts to nothing, which also avoids dividing by zero
    // below. The empty result is still queued and passes through the worker without a write.
    if (channels == 0 || rate == 0) return {};
    const std::size_t frames = samples.size() / channels;
    // The product is taken in 64 bits before the division. For 441 frames at 44100 Hz this gives
    // 441 * 48000 / 44100 = 480 output frames; samples short of a whole frame are dropped.
    const std::size_t out_frames = static_cast<std::size_t>(std::uint64_t{frames} * kPlaybackFormat.rate / rate);
    std::vector<std::int16_t> out(out_frames);
    for (std::size_t i = 0; i < out_frames; ++i) {
        // Rounding down keeps the index inside the input: with the same 441 frames, the last
        // output frame 479 reads 479 * 44100 / 48000 = 440, the last input frame.
        const std::size_t f = static_cast<std::size_t>(std::uint64_t{i} * rate / kPlaybackFormat.rate);
        float sum = 0;
        for (std::uint16_t c = 0; c < channels; ++c) sum += samples[f * channels + c];
        out[i] = to_i16(sum / channels);
    }
    return out;
}

class StreamPlayer final : public Player {
public:
    explicit StreamPlayer(std::unique_ptr<audio::PlaybackStream> stream)
        : stream_(std::move(stream)), thread_([this] { run(); }) {}

    ~StreamPlayer() override {
        {
            // The flag is set under the mutex so the worker cannot miss it between testing its
            // condition and going to sleep. A write in progress is finished first, and the join
            // comes before the stream is destroyed.
            std::lock_guard lock(mutex_);
            stopping_ = true;
            queue_.clear();
        }
        changed_.notify_all();
        thread_.join();
    }

    std::size_t buffers_held() const override {
        std::lock_guard lock(mutex_);
        // The worker has already taken the playing buffer off the queue, so it is counted
        // separately.
        return queue_.size() + (playing_ ? 1 : 0);
    }

    void append(std::uint16_t channels, std::uint32_t rate, std::vector<float> samples) override {
        // The conversion runs on the caller's thread before the lock is taken, so it does not hold
        // up the worker.
        auto converted = convert(channels, rate, samples);
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(converted));
        }
        changed_.notify_all();
    }

    void discard_all() override {
        std::unique_lock lock(mutex_);
        queue_.clear();
        // Only a playing buffer needs cutting. The worker sees the flag after its current chunk
        // and clears playing_, which ends the wait below; with nothing playing the call returns at
        // once.
        cut_ = playing_;
        changed_.wait(lock, [&] { return !playing_; });
    }

private:
    void run() {
        // 48000 * 10 / 1000 = 480 samples per write.
        const std::size_t chunk = kPlaybackFormat.rate * kWriteMs / 1000;
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            std::vector<std::int16_t> buffer = std::move(queue_.front());
            queue_.pop_front();
            playing_ = true;
            // Clears a cut meant for the previous buffer, so that this one plays.
            cut_ = false;
            for (std::size_t at = 0; at < buffer.size() && !cut_ && !stopping_;) {
                const std::size_t n = std::min(chunk, buffer.size() - at);
                // Unlocked while the device may block, so append, buffers_held and discard_all
                // stay usable. The buffer is local to this thread; the flags are read again only
                // after relocking.
                lock.unlock();
                // A device error leaves the buffer unplayed; the next one tries again.
                const bool written = bool(stream_->write(std::span<const std::int16_t>(buffer.data() + at, n)));
                lock.lock();
                if (!written) break;
                at += n;
            }
            playing_ = false;
            changed_.notify_all();
        }
    }

    std::unique_ptr<audio::PlaybackStream> stream_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::int16_t>> queue_;
    bool playing_ = false;
    bool cut_ = false;
    bool stopping_ = false;
    // Declared last because members are initialised in this order: run() starts at once and uses
    // the stream, mutex, queue and flags above.
    std::thread thread_;
};

class LayerOutputStream final : public OutputStream {
public:
    explicit LayerOutputStream(std::unique_ptr<audio::PlaybackStream> stream) : stream_(std::move(stream)) {}
    // One player per output stream: the stream goes to it.
    std::unique_ptr<Player> create_player() override { return std::make_unique<StreamPlayer>(std::move(stream_)); }

private:
    std::unique_ptr<audio::PlaybackStream> stream_;
};

class LayerDevices final : public CallAudioDevices {
public:
    explicit LayerDevices(std::shared_ptr<audio::AudioBackend> backend) : backend_(std::move(backend)) {}

    Result<std::unique_ptr<InputDevice>> default_input_device() override {
        auto device = backend_->default_input();
        if (!device) return fail(device.error());
        return std::unique_ptr<InputDevice>(std::make_unique<LayerInputDevice>(std::move(*device)));
    }

    Result<std::unique_ptr<OutputStream>> open_default_output() override {
        auto outputs = backend_->output_devices();
        if (!outputs) return fail(outputs.error());
        if (outputs->empty()) return fail("no output device");
        // The first device listed serves as the default output; if it does not open, the others
        // are not tried.
        auto stream = outputs->front()->open_playback(kPlaybackFormat);
        if (!stream) return fail(stream.error());
        return std::unique_ptr<OutputStream>(std::make_unique<LayerOutputStream>(std::move(*stream)));
    }

private:
    std::shared_ptr<audio::AudioBackend> backend_;
};

}  // namespace

std::shared_ptr<CallAudioDevices> make_call_audio_devices(std::shared_ptr<audio::AudioBackend> backend) {
    return std::make_shared<LayerDevices>(std::move(backend));
}

}  // namespace quoralin::webrtc_call

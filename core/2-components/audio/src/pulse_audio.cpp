/*
 * Turns the audio interfaces into libpulse calls. The back-end answers device questions on one
 * kept connection under its mutex and hands out device objects that carry copies of the options
 * and a device name. Opening a stream from one of them makes a separate simple-API connection, so
 * reading and playing do not wait for that mutex. The open calls check pulse::library() first,
 * because the helpers and stream classes use pulse::loaded() with no check of their own. A failed
 * write or drain returns its error, while a failed read is printed and ends the capture.
 */
#include "quoralin/audio/pulse_audio.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "pulse_connection.hpp"

namespace quoralin::audio {
namespace {

// Short transfers keep a finish or a cancel from waiting on a long read.
constexpr std::uint32_t kFragmentMs = 10;
// The fill level asked of the server, so a write blocks once about this much is queued. For 44100
// Hz mono 16-bit it is 2205 frames, or 4410 bytes.
constexpr std::uint32_t kPlaybackBufferMs = 50;

// Stream errors have no caller to go to; they are printed, and the stream ends.
void report_stream_error(const char* what, int code) {
    std::fprintf(stderr, "quoralin audio: %s: %s\n", what, pulse::error_text(code).c_str());
}

// Freeing closes the stream's connection without waiting for queued audio, so whoever wants the
// end of a sound heard calls drain() first.
struct SimpleDeleter {
    void operator()(pa_simple* s) const { pulse::loaded().pa_simple_free(s); }
};
using SimplePtr = std::unique_ptr<pa_simple, SimpleDeleter>;

pa_sample_spec spec_of(pa_sample_format_t sample, AudioFormat format) {
    pa_sample_spec spec{};
    spec.format = sample;
    spec.rate = format.rate;
    spec.channels = static_cast<std::uint8_t>(format.channels);
    return spec;
}

Result<SimplePtr> open_simple(const PulseOptions& options, pa_stream_direction_t direction, const std::string& device,
                              const pa_sample_spec& spec, const pa_buffer_attr& attr, const char* stream_name) {
    const pulse::Library& pa = pulse::loaded();
    // A default AudioFormat has zero channels and rate; such a format is turned away here, before
    // any connection is made.
    if (!pa.pa_sample_spec_valid(&spec)) return fail("the sound format is not usable");
    int error = 0;
    const char* server = options.server ? options.server->c_str() : nullptr;
    pa_simple* s = pa.pa_simple_new(server, options.application_name.c_str(), direction, device.c_str(), stream_name,
                                    &spec, nullptr, &attr, &error);
    if (!s) return fail("cannot open the sound stream on " + device + ": " + pulse::error_text(error));
    return SimplePtr(s);
}

// The stream's latency in frames at `rate`: what it holds between us and the device; 0 when
// the server cannot tell.
std::size_t latency_frames(pa_simple* stream, std::uint32_t rate) {
    int error = 0;
    const pa_usec_t latency = pulse::loaded().pa_simple_get_latency(stream, &error);
    // pa_usec_t is unsigned, so the error value is its largest number and would otherwise turn
    // into a huge frame count.
    if (latency == static_cast<pa_usec_t>(-1)) return 0;
    // Multiplying before dividing keeps the parts of a second: 20000 microseconds at 48000 Hz give
    // 960000000 / 1000000 = 960 frames.
    return static_cast<std::size_t>(latency * rate / 1000000);
}

// The first failed read sets `ended_` for good; from then on both methods answer 0 without calling
// libpulse.
class PulseCapture final : public CaptureStream {
public:
    PulseCapture(SimplePtr stream, std::uint32_t rate) : stream_(std::move(stream)), rate_(rate) {}

    std::size_t captured_unread_frames() override { return ended_ ? 0 : latency_frames(stream_.get(), rate_); }

    std::size_t read(std::span<float> out) override {
        if (ended_ || out.empty()) return 0;
        int error = 0;
        if (pulse::loaded().pa_simple_read(stream_.get(), out.data(), out.size_bytes(), &error) < 0) {
            report_stream_error("capture", error);
            ended_ = true;
            return 0;
        }
        // pa_simple_read returns success only when the whole buffer is filled, so the count is the
        // span's size. A larger span therefore means a longer wait per call.
        return out.size();
    }

private:
    SimplePtr stream_;
    std::uint32_t rate_;
    bool ended_ = false;
};

class PulsePlayback final : public PlaybackStream {
public:
    PulsePlayback(SimplePtr stream, std::uint32_t rate) : stream_(std::move(stream)), rate_(rate) {}

    std::size_t queued_frames() override { return latency_frames(stream_.get(), rate_); }

    // Returns when libpulse has taken the samples, not when they have been heard; queued_frames()
    // tells what is left and drain() waits for it.
    Status write(std::span<const std::int16_t> samples) override {
        if (samples.empty()) return {};
        int error = 0;
        if (pulse::loaded().pa_simple_write(stream_.get(), samples.data(), samples.size_bytes(), &error) < 0)
            return fail("sound playback failed: " + pulse::error_text(error));
        return {};
    }

    Status drain() override {
        int error = 0;
        if (pulse::loaded().pa_simple_drain(stream_.get(), &error) < 0)
            return fail("sound playback failed: " + pulse::error_text(error));
        return {};
    }

private:
    SimplePtr stream_;
    std::uint32_t rate_;
};

class PulseInput final : public InputDevice {
public:
    // `format` is the device's format as read when it was found, if that worked.
    PulseInput(PulseOptions options, std::string name, std::optional<AudioFormat> format)
        : options_(std::move(options)), name_(std::move(name)), format_(format) {}

    // The format read at discovery is given out once. Each later call opens a short-lived
    // connection of its own and asks the server again, so a rate changed since then is seen, and
    // the device needs no link back to the back-end.
    Result<AudioFormat> default_format() override {
        // A recording opens right after the press: one server connection fewer there.
        if (format_) return *std::exchange(format_, std::nullopt);
        auto connection = pulse::Connection::open(options_.server, options_.application_name, options_.request_timeout);
        if (!connection) return tl::unexpected(connection.error());
        return (*connection)->source_format(name_);
    }

    Result<std::unique_ptr<CaptureStream>> open_capture(AudioFormat format) override {
        if (auto lib = pulse::library(); !lib) return tl::unexpected(lib.error());
        const pa_sample_spec spec = spec_of(PA_SAMPLE_FLOAT32NE, format);
        pa_buffer_attr attr{};
        // The value -1 leaves a field to the server's default. Of these fields only `maxlength`
        // and `fragsize` matter to a recording; the three on the next line concern playback.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        // The size of the pieces the server sends: at 48000 Hz with two float channels, 10 ms are
        // 480 frames of 8 bytes, 3840 bytes.
        attr.fragsize = static_cast<std::uint32_t>(pulse::loaded().pa_usec_to_bytes(kFragmentMs * 1000, &spec));
        auto stream = open_simple(options_, PA_STREAM_RECORD, name_, spec, attr, "voice note");
        if (!stream) return tl::unexpected(stream.error());
        return std::unique_ptr<CaptureStream>(new PulseCapture(std::move(*stream), format.rate));
    }

private:
    PulseOptions options_;
    std::string name_;
    std::optional<AudioFormat> format_;
};

class PulseOutput final : public OutputDevice {
public:
    PulseOutput(PulseOptions options, std::string name) : options_(std::move(options)), name_(std::move(name)) {}

    const std::string& name() const override { return name_; }

    Result<std::unique_ptr<PlaybackStream>> open_playback(AudioFormat format) override {
        if (auto lib = pulse::library(); !lib) return tl::unexpected(lib.error());
        const pa_sample_spec spec = spec_of(PA_SAMPLE_S16LE, format);
        pa_buffer_attr attr{};
        attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(pulse::loaded().pa_usec_to_bytes(kPlaybackBufferMs * 1000, &spec));
        auto stream = open_simple(options_, PA_STREAM_PLAYBACK, name_, spec, attr, "sound");
        if (!stream) return tl::unexpected(stream.error());
        return std::unique_ptr<PlaybackStream>(new PulsePlayback(std::move(*stream), format.rate));
    }

private:
    PulseOptions options_;
    std::string name_;
};

// Must be owned by a shared_ptr, as make_pulse_backend() arranges: warm_up() reaches the object
// through weak_from_this(), which is otherwise empty and leaves its thread nothing to do.
class PulseBackend final : public AudioBackend, public std::enable_shared_from_this<PulseBackend> {
public:
    explicit PulseBackend(PulseOptions options) : options_(std::move(options)) {}

    Result<std::unique_ptr<InputDevice>> default_input() override {
        return introspect([&](pulse::Connection& connection) -> Result<std::unique_ptr<InputDevice>> {
            auto defaults = connection.defaults();
            if (!defaults) return tl::unexpected(defaults.error());
            if (defaults->source.empty()) return fail("the sound server has no default input");
            // An unreadable format does not fail the call. The input is returned without one, and
            // its default_format() then asks again and reports the error if there still is one.
            auto format = connection.source_format(defaults->source);
            return std::unique_ptr<InputDevice>(
                new PulseInput(options_, defaults->source, format ? std::optional(*format) : std::nullopt));
        });
    }

    Result<std::vector<std::unique_ptr<OutputDevice>>> output_devices() override {
        return introspect([&](pulse::Connection& connection) -> Result<std::vector<std::unique_ptr<OutputDevice>>> {
            auto defaults = connection.defaults();
            if (!defaults) return tl::unexpected(defaults.error());
            auto names = connection.sink_names();
            if (!names) return tl::unexpected(names.error());
            std::vector<std::unique_ptr<OutputDevice>> devices;
            // The default goes in first and the loop skips it, so it is not listed twice: default
            // "b" among "a", "b", "c" gives "b", "a", "c". Without a default the server's order
            // stands.
            if (!defaults->sink.empty()) devices.push_back(std::make_unique<PulseOutput>(options_, defaults->sink));
            for (auto& name : *names)
                if (name != defaults->sink) devices.push_back(std::make_unique<PulseOutput>(options_, std::move(name)));
            if (devices.empty()) return fail("the sound server has no output");
            return devices;
        });
    }

    void warm_up() override {
        // Once: a second call finds the connection made, or being made.
        if (warming_.exchange(true)) return;
        try {
            // The weak pointer lets a back-end dropped before the thread runs go away; once
            // locked, it stays alive until connect_now() returns. If no thread can be made,
            // `warming_` stays set and the first device question connects instead.
            std::thread([weak = weak_from_this()] {
                if (auto b = weak.lock()) b->connect_now();
            }).detach();
        } catch (const std::system_error&) {
        }
    }

private:
    // Loads libpulse and connects, so the first press finds both done. It never starts a sound
    // server itself: that is left to the first sound, as before.
    void connect_now() {
        // Held through the whole connect, so a device question that comes in meanwhile waits and
        // then uses this connection instead of opening a second one.
        std::lock_guard lock(mutex_);
        if (connection_) return;
        auto opened = pulse::Connection::open(options_.server, options_.application_name, options_.request_timeout, false);
        // A failure is dropped here, since introspect() finds no connection and opens one itself,
        // with an error its caller can see.
        if (opened) connection_ = std::move(*opened);
    }

    // Runs `ask` on the connection kept from the last call, one caller at a time: connecting
    // costs several round trips to the server, which a recording started by a press cannot
    // spare. A connection the server has dropped is replaced once.
    template <typename Ask>
    auto introspect(Ask ask) -> decltype(ask(std::declval<pulse::Connection&>())) {
        std::lock_guard lock(mutex_);
        for (int attempt = 0;; ++attempt) {
            if (!connection_ || !connection_->ready()) {
                connection_.reset();
                auto opened = pulse::Connection::open(options_.server, options_.application_name, options_.request_timeout);
                if (!opened) return tl::unexpected(opened.error());
                connection_ = std::move(*opened);
            }
            auto answer = ask(*connection_);
            // An error on a connection that is still ready is the server's real answer, such as no
            // default input, and goes straight back. Only an error on a lost connection leads to a
            // second round, whose answer is final. `ask` can thus run twice and has to build its
            // result afresh each time.
            if (answer || connection_->ready() || attempt > 0) return answer;
        }
    }

    PulseOptions options_;
    // Kept outside `mutex_` so that warm_up() returns at once even while a device question holds
    // the lock.
    std::atomic<bool> warming_{false};
    std::mutex mutex_;
    std::unique_ptr<pulse::Connection> connection_;  // guarded by mutex_
};

}  // namespace

std::shared_ptr<AudioBackend> make_pulse_backend(PulseOptions options) {
    const bool at_once = options.warm_up_at_once;
    auto backend = std::make_shared<PulseBackend>(std::move(options));
    // Opening libpulse and connecting take tens of milliseconds on a busy machine, which the
    // first recording would lose from its start; without a thread that recording does both.
    if (at_once) backend->warm_up();
    return backend;
}

}  // namespace quoralin::audio

#include "quoralin/audio/voice_player.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <vector>

namespace quoralin::audio {
namespace {

// About this much sound is handed to the stream at a time, so a pause or a seek is heard soon.
constexpr std::uint32_t kChunkMs = 20;
// A stream that fails this many times in a row without a write getting through means there
// is no output to play on.
constexpr int kReopenLimit = 3;
// How often the end of a note asks the stream how much it still holds.
constexpr std::chrono::milliseconds kTailStep{20};

std::int16_t clamp16(double v) { return static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L)); }

// Changes the tempo of interleaved 16-bit sound without changing its pitch (overlapping windows
// placed where the waveform matches best). At 1.0 the samples pass unchanged.
class TempoStretch {
public:
    TempoStretch(std::uint16_t channels, std::uint32_t rate);
    // Appends to `out` about `frames` output frames made from `in` starting at frame `from`
    // at `speed`; answers how many input frames that took (0 at the end of `in`).
    std::size_t render(std::span<const std::int16_t> in, std::size_t from, double speed, std::size_t frames,
                       std::vector<std::int16_t>& out);
    void reset() { tail_.clear(); }

private:
    std::uint16_t channels_;
    std::size_t window_;   // frames of one window
    std::size_t overlap_;  // frames two windows share
    std::size_t search_;   // frames either side to look for the best match
    std::vector<std::int16_t> tail_;  // the last window's overlap, still to be mixed in
};

TempoStretch::TempoStretch(std::uint16_t channels, std::uint32_t rate)
    : channels_(std::max<std::uint16_t>(channels, 1)),
      window_(std::max<std::size_t>(rate / 50, 4)),
      overlap_(std::max<std::size_t>(rate / 100, 2)),
      search_(std::max<std::size_t>(rate * 7 / 1000, 1)) {}

std::size_t TempoStretch::render(std::span<const std::int16_t> in, std::size_t from, double speed, std::size_t frames,
                                 std::vector<std::int16_t>& out) {
    const std::size_t c = channels_;
    const std::size_t total = in.size() / c;
    if (from >= total) return 0;
    auto sample = [&](std::size_t frame, std::size_t ch) { return static_cast<double>(in[frame * c + ch]); };
    std::size_t nominal = from;
    std::size_t made = 0;
    while (made < frames && nominal < total) {
        std::size_t pos = nominal;
        if (!tail_.empty()) {
            // Where the waveform over the overlap is most like the previous window's own
            // continuation, so the two join without a click or a beat.
            const std::size_t lo = nominal > search_ ? nominal - search_ : 0;
            const std::size_t hi = std::min(nominal + search_, total > overlap_ ? total - overlap_ : 0);
            double best = -1e300;
            for (std::size_t p = lo; p <= hi; ++p) {
                double score = 0;
                for (std::size_t i = 0; i < overlap_; ++i) score += tail_[i * c] * sample(p + i, 0);
                if (score > best) best = score, pos = p;
            }
        }
        const std::size_t hop = window_ - overlap_;
        const std::size_t end = std::min(pos + hop, total);
        for (std::size_t f = pos; f < end; ++f) {
            const std::size_t i = f - pos;
            for (std::size_t ch = 0; ch < c; ++ch) {
                double v = sample(f, ch);
                if (i < overlap_ && !tail_.empty()) {
                    const double w = (static_cast<double>(i) + 0.5) / static_cast<double>(overlap_);
                    v = v * w + tail_[i * c + ch] * (1.0 - w);
                }
                out.push_back(clamp16(v));
            }
        }
        made += end - pos;
        tail_.clear();
        if (end + overlap_ <= total) tail_.assign(in.begin() + static_cast<std::ptrdiff_t>(end * c),
                                                  in.begin() + static_cast<std::ptrdiff_t>((end + overlap_) * c));
        const auto step = static_cast<std::size_t>(std::lround(static_cast<double>(hop) * speed));
        nominal = end >= total ? total : nominal + std::max<std::size_t>(step, 1);
    }
    return std::min(nominal, total) - from;
}

}  // namespace

VoicePlayer::VoicePlayer(std::function<void()> changed) : changed_(std::move(changed)) {}

VoicePlayer::~VoicePlayer() {
    std::unique_lock lock(mutex_);
    halt(lock, VoiceState::stopped);
}

void VoicePlayer::notify() {
    if (changed_) changed_();
}

std::chrono::milliseconds VoicePlayer::to_ms(std::size_t frames) const {
    if (!note_ || note_->rate == 0) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(static_cast<std::int64_t>(frames) * 1000 / note_->rate);
}

void VoicePlayer::halt(std::unique_lock<std::mutex>& lock, VoiceState next) {
    cancel_ = true;
    wake_.notify_all();
    if (thread_.joinable()) {
        std::thread running = std::move(thread_);
        lock.unlock();
        running.join();
        lock.lock();
    }
    cancel_ = false;
    // What the stream still held is lost with it; the note goes on from what was heard.
    frame_ -= std::min(frame_, behind_);
    behind_ = 0;
    if (next == VoiceState::stopped) frame_ = 0;
    state_ = next;
}

Result<void, PlayFailure> VoicePlayer::load(std::span<const std::uint8_t> wav) {
    auto audio = read_wav(wav);
    bool loaded = false;
    {
        std::unique_lock lock(mutex_);
        halt(lock, VoiceState::stopped);
        failure_.reset();
        note_.reset();
        if (audio && audio->channels > 0 && audio->rate > 0)
            note_ = std::make_shared<const WavAudio>(std::move(*audio));
        else
            failure_ = PlayFailure::bad_wav;
        loaded = note_ != nullptr;
    }
    notify();
    if (!loaded) return tl::unexpected(PlayFailure::bad_wav);
    return {};
}

void VoicePlayer::play(std::shared_ptr<AudioBackend> backend) {
    {
        std::unique_lock lock(mutex_);
        if (!note_ || state_ == VoiceState::playing || !backend) return;
        failure_.reset();
        if (frame_ * note_->channels >= note_->samples.size()) frame_ = 0;
        backend_ = std::move(backend);
        start(lock);
    }
    notify();
}

void VoicePlayer::start(std::unique_lock<std::mutex>&) {
    // A thread that ended by itself has let go of everything; only its handle is left.
    if (thread_.joinable()) thread_.join();
    state_ = VoiceState::playing;
    try {
        thread_ = std::thread([this, backend = backend_] { run(backend); });
    } catch (const std::system_error&) {
        state_ = VoiceState::stopped;
        failure_ = PlayFailure::no_output;
    }
}

void VoicePlayer::pause() {
    {
        std::unique_lock lock(mutex_);
        if (state_ != VoiceState::playing) return;
        halt(lock, VoiceState::paused);
    }
    notify();
}

void VoicePlayer::stop() {
    {
        std::unique_lock lock(mutex_);
        if (state_ == VoiceState::stopped && frame_ == 0) return;
        halt(lock, VoiceState::stopped);
    }
    notify();
}

void VoicePlayer::seek(std::chrono::milliseconds position) {
    std::unique_lock lock(mutex_);
    if (!note_) return;
    const std::size_t total = note_->samples.size() / note_->channels;
    const auto ms = std::max<std::int64_t>(position.count(), 0);
    const auto target = std::min<std::size_t>(static_cast<std::size_t>(ms) * note_->rate / 1000, total);
    if (state_ != VoiceState::playing) {
        frame_ = target;
        return;
    }
    // A new stream at the new place: what the old one held would be heard first otherwise.
    halt(lock, VoiceState::paused);
    frame_ = target;
    start(lock);
}

void VoicePlayer::set_speed(double speed) {
    std::lock_guard lock(mutex_);
    speed_ = std::clamp(speed, 0.25, 4.0);
}

void VoicePlayer::set_volume(double volume) {
    std::lock_guard lock(mutex_);
    volume_ = std::clamp(volume, 0.0, 1.0);
}

VoiceStatus VoicePlayer::status() const {
    std::lock_guard lock(mutex_);
    VoiceStatus s;
    s.state = state_;
    s.failure = failure_;
    if (note_) {
        s.duration = to_ms(note_->samples.size() / note_->channels);
        s.position = to_ms(frame_ - std::min(frame_, behind_));
    }
    return s;
}

void VoicePlayer::run(std::shared_ptr<AudioBackend> backend) {
    std::unique_lock lock(mutex_);
    const std::shared_ptr<const WavAudio> note = note_;
    const std::size_t channels = note->channels;
    const std::size_t total = note->samples.size() / channels;
    const std::size_t chunk = std::max<std::size_t>(note->rate * kChunkMs / 1000, 1);
    const std::span<const std::int16_t> samples(note->samples);
    TempoStretch stretch(note->channels, note->rate);
    std::unique_ptr<PlaybackStream> stream;
    std::vector<std::int16_t> out;
    int failures = 0;
    auto finish = [&](VoiceState next, std::optional<PlayFailure> failure) {
        state_ = next;
        failure_ = failure;
        behind_ = 0;
        if (next == VoiceState::stopped) frame_ = 0;
        lock.unlock();
        stream.reset();
        notify();
    };
    while (!cancel_) {
        if (!stream) {
            if (failures >= kReopenLimit) return finish(VoiceState::stopped, PlayFailure::no_output);
            lock.unlock();
            auto opened = open_output(*backend, AudioFormat{note->channels, note->rate});
            lock.lock();
            if (cancel_) return;
            if (!opened) return finish(VoiceState::stopped, PlayFailure::no_output);
            stream = std::move(*opened);
            stretch.reset();
            behind_ = 0;
        }
        if (frame_ >= total) {
            // The tail is waited out here, where a pause or a stop is seen at once; drain() only
            // takes what the stream still reports once the time it said it held has passed.
            lock.unlock();
            std::size_t left = stream->queued_frames();
            lock.lock();
            const auto tail_end = std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(static_cast<std::int64_t>(left) * 1000 / note->rate);
            while (left > 0 && !cancel_) {
                behind_ = std::min(frame_, static_cast<std::size_t>(static_cast<double>(left) * speed_));
                if (std::chrono::steady_clock::now() >= tail_end ||
                    wake_.wait_for(lock, kTailStep, [&] { return cancel_; }))
                    break;
                lock.unlock();
                left = stream->queued_frames();
                lock.lock();
            }
            if (cancel_) return;
            lock.unlock();
            const Status drained = stream->drain();
            lock.lock();
            if (cancel_) return;
            if (drained || behind_ == 0) return finish(VoiceState::stopped, std::nullopt);
            // The output went away before the end was heard: that much again on another.
            frame_ -= std::min(frame_, behind_);
            stream.reset();
            ++failures;
            continue;
        }
        const double speed = speed_;
        const double volume = volume_;
        out.clear();
        std::size_t used = 0;
        if (std::abs(speed - 1.0) < 1e-3) {
            used = std::min(chunk, total - frame_);
            out.assign(samples.begin() + static_cast<std::ptrdiff_t>(frame_ * channels),
                       samples.begin() + static_cast<std::ptrdiff_t>((frame_ + used) * channels));
            stretch.reset();
        } else {
            used = stretch.render(samples, frame_, speed, chunk, out);
        }
        if (volume < 1.0)
            for (auto& s : out) s = clamp16(s * volume);
        frame_ += used;
        lock.unlock();
        const Status written = stream->write(out);
        const std::size_t queued = written ? stream->queued_frames() : 0;
        lock.lock();
        if (!written) {
            // The output failed under the stream: go on from what was heard on a new one.
            frame_ -= std::min(frame_, behind_ + used);
            behind_ = 0;
            stream.reset();
            ++failures;
            continue;
        }
        failures = 0;
        behind_ = std::min(frame_, static_cast<std::size_t>(static_cast<double>(queued) * speed));
    }
}

}  // namespace quoralin::audio

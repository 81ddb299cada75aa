/*
 * Records from the default input until `active` turns false, the size limit is reached or the
 * stream ends, and returns a mono 16-bit WAV. The channels of each frame are averaged into one
 * sample, so the number of samples is also the number of frames and gives the duration. The loop
 * runs on the caller's thread, so `active` has to be cleared from elsewhere. Length checks come
 * last, after the stream is closed.
 */
#include "quoralin/audio/voice_recorder.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "quoralin/wav/wav.hpp"

namespace quoralin::audio {
namespace {

constexpr auto kMinWallTime = std::chrono::milliseconds(900);
constexpr std::uint32_t kMinDurationMs = 1000;

// Hands out the stream's samples one at a time from reads of about 10 ms.
class SampleReader {
public:
    SampleReader(CaptureStream& stream, std::size_t chunk) : stream_(stream), buffer_(chunk) {}

    // Refills only when the buffer is used up; a read of 0 samples counts as the end of the
    // stream.
    bool next(float& sample) {
        if (at_ == filled_) {
            filled_ = stream_.read(buffer_);
            at_ = 0;
            if (filled_ == 0) return false;
        }
        sample = buffer_[at_++];
        return true;
    }

private:
    CaptureStream& stream_;
    std::vector<float> buffer_;
    std::size_t filled_ = 0;
    std::size_t at_ = 0;
};

std::int16_t to_sample(float mean) {
    // Checked first because clamp passes NaN through, and converting NaN to an integer is
    // undefined.
    if (std::isnan(mean)) return 0;
    // Full scale is symmetric: -1.0 gives -32767, and 0.5 gives 16383.5, stored as 16383.
    const float scaled = std::clamp(std::clamp(mean, -1.0f, 1.0f) * 32767.0f, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(scaled);  // truncates toward zero
}

}  // namespace

std::string_view record_failure_text(RecordFailure failure) {
    switch (failure) {
        case RecordFailure::no_input: return "Микрофон не найден";
        case RecordFailure::no_format: return "Не удалось получить конфигурацию микрофона";
        case RecordFailure::open_failed: return "Не удалось открыть микрофон";
        case RecordFailure::too_short: return "Голосовое слишком короткое";
        case RecordFailure::too_large: return "Голосовое слишком большое";
    }
    return "Не удалось открыть микрофон";
}

Result<RecordedVoiceNote, RecordFailure> record_voice_note(AudioBackend& backend, const std::atomic<bool>& active,
                                                                  const RecorderOptions& options) {
    auto device = backend.default_input();
    if (!device) return tl::unexpected(RecordFailure::no_input);
    auto format = (*device)->default_format();
    if (!format || format->channels == 0 || format->rate == 0) return tl::unexpected(RecordFailure::no_format);
    auto stream = (*device)->open_capture(*format);
    if (!stream) return tl::unexpected(RecordFailure::open_failed);

    const std::size_t channels = format->channels;
    const std::uint32_t rate = format->rate;
    // Two bytes per sample after the header; the comparison keeps the unsigned subtraction from
    // wrapping when the limit is smaller than a header.
    const std::size_t max_samples = options.max_wav_bytes > kWavHeaderBytes ? (options.max_wav_bytes - kWavHeaderBytes) / 2 : 0;
    std::vector<std::int16_t> samples;
    // Room for ten seconds, or less when the size limit is lower; longer notes grow the vector.
    samples.reserve(std::min<std::size_t>(10 * std::size_t(rate), std::max<std::size_t>(max_samples, 1)));
    const auto started = options.clock();

    bool reached_limit = false;
    {
        SampleReader reader(**stream, channels * std::max<std::size_t>(1, rate / 100));
        // Set at the release: frames captured before it that the loop has still to read. A reader
        // that fell behind on a busy machine keeps them instead of cutting the note's end.
        std::optional<std::size_t> still_due;
        for (;;) {
            float sum = 0.0f;
            std::size_t got = 0;
            float sample = 0.0f;
            while (got < channels && reader.next(sample)) {
                sum += sample;
                ++got;
            }
            if (got < channels) break;  // the stream ended inside the frame: the frame is dropped
            samples.push_back(to_sample(sum / static_cast<float>(channels)));
            // Stops as soon as the note is full: with room for 5 samples, the fifth makes 6 > 5.
            if (samples.size() + 1 > max_samples) {
                reached_limit = true;
                break;
            }
            if (still_due) {
                // Counts down the frames owed since the release: with 3 due, three more are stored
                // and the third ends the loop. `active` is no longer looked at, so setting it
                // again doesn't prolong the note.
                if (--*still_due == 0) break;
            } else if (!active.load()) {
                // Never more than a second: a back-end far behind is stuck, not slow.
                still_due = std::min<std::size_t>((*stream)->captured_unread_frames(), rate);
                if (*still_due == 0) break;
            }
        }
    }
    // The reader refers to the stream, so its block ends before the stream is destroyed here.
    stream->reset();
    const auto elapsed = options.clock() - started;

    const std::uint64_t n = samples.size();
    // Multiplied in 64 bits and rounded down: at 48000 Hz, 47999 frames give 999 ms and are
    // refused, 48000 give 1000 and pass.
    const auto duration_ms = static_cast<std::uint32_t>(n * 1000 / rate);
    // Both the recorded sound and the time on the clock must be long enough.
    if (duration_ms < kMinDurationMs || elapsed < kMinWallTime)
        return tl::unexpected(RecordFailure::too_short);
    if (n > kMaxWavSamples) return tl::unexpected(RecordFailure::too_large);

    RecordedVoiceNote note;
    note.wav = write_mono16_wav(rate, samples);
    note.duration_ms = duration_ms;
    note.reached_size_limit = reached_limit;
    return note;
}

}  // namespace quoralin::audio

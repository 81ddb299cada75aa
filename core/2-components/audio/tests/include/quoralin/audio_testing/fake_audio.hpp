#pragma once
// An audio back-end for tests: capture plays back a scripted list of samples, playback counts
// its streams, keeps what was written and can be held open until the test releases it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <quoralin/audio/audio_device.hpp>

namespace quoralin::testing {

struct FakeCapture {
    audio::AudioFormat format{1, 48000};
    std::vector<float> samples;  // delivered in order, then the stream ends
    bool repeat = false;         // start over instead of ending
    std::size_t max_read = 480;  // samples per read at most
    // Runs before every read with the number of samples delivered so far.
    std::function<void(std::uint64_t delivered)> before_read;
    // What the stream says it holds captured and unread, in frames.
    std::size_t unread_frames = 0;
};

enum class FakeInputFault { none, no_input, no_format, open_fails };

class FakeAudioBackend final : public audio::AudioBackend {
public:
    void set_capture(FakeCapture capture);
    void set_input_fault(FakeInputFault fault);
    // No output device at all.
    void set_no_output(bool none);
    // The first write that would take what was played past `samples` fails, once: as when
    // the output goes away under a stream.
    void fail_write_after(std::size_t samples);
    // While held, drain() blocks until release_playback().
    void hold_playback();
    void release_playback();
    // What every playback stream says it holds unplayed, in frames (0 at first).
    void set_queued_frames(std::size_t frames);

    int playback_streams_opened() const;
    int playback_streams_open() const;
    // Everything written to playback streams, in order.
    std::vector<std::int16_t> played() const;
    audio::AudioFormat last_playback_format() const;
    // Waits until no playback stream is open; false after the timeout.
    bool wait_playback_idle(std::chrono::milliseconds timeout) const;
    // Waits until this many playback streams were opened in all.
    bool wait_playback_opened(int count, std::chrono::milliseconds timeout) const;
    // Waits until this many samples were written in all.
    bool wait_played(std::size_t samples, std::chrono::milliseconds timeout) const;

    Result<std::unique_ptr<audio::InputDevice>> default_input() override;
    Result<std::vector<std::unique_ptr<audio::OutputDevice>>> output_devices() override;

private:
    friend class FakeInput;
    friend class FakeOutput;
    friend class FakePlayback;
    friend class FakeCaptureStream;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    FakeCapture capture_;
    FakeInputFault fault_ = FakeInputFault::none;
    bool no_output_ = false;
    bool held_ = false;
    std::size_t queued_ = 0;
    std::optional<std::size_t> fail_after_;
    int opened_ = 0;
    int open_now_ = 0;
    std::vector<std::int16_t> played_;
    audio::AudioFormat last_format_{};
};

}  // namespace quoralin::testing

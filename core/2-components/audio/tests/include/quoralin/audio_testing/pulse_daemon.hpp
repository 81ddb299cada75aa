#pragma once
// A private PulseAudio daemon for tests: its own folder, socket and configuration, a null sink
// as the default output and a sine source as the default input. Nothing of the user's sound
// server is touched. Stopped and removed on destruction.
//
// The null sink has a fixed latency of about two seconds: a playback stream's writes block
// until that much is queued, so a short sound takes about two seconds more than its length to
// play out, and reaches the monitor as it is rendered.
//
// In a GoogleTest test, QUORALIN_START_PULSE (pulse_gtest.hpp) starts one or skips; then
// export_environment() points this process and its children (PULSE_SERVER) at it, or hand
// server() to the code under test.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <quoralin/common/result.hpp>

namespace quoralin::testing {

struct PulseDaemonOptions {
    std::uint32_t sink_rate = 48000;
    std::uint16_t sink_channels = 2;
    // The default input: a sine of this frequency at half scale on every channel, written in
    // real time by the fixture into a pipe source, so a recording is as long as it took.
    std::uint32_t source_rate = 44100;
    std::uint16_t source_channels = 1;
    std::uint32_t source_frequency = 440;  // 0: silence

    // What say() plays goes in on the wall clock from the moment it is said, also while nobody
    // records, as into a microphone that is always on: a recording begun later holds only what
    // was said from its start. Without it, speech said while nobody records waits for the next
    // recording and starts it.
    bool live_speech = false;

    // The daemon's own sine source instead (mono, its latency fixed at two seconds: it hands
    // out up to two seconds ahead of time).
    bool sine_module = false;
    // Without it the daemon has no input at all.
    bool with_source = true;
    std::chrono::milliseconds start_timeout{20000};
};

struct PulseDaemonError {
    // The daemon cannot run on this machine at all (no pulseaudio program); anything else
    // that keeps it from starting is a failure to report, not a reason to skip.
    bool unavailable = false;
    std::string message;
};

class PulseDaemon {
public:
    static Result<std::unique_ptr<PulseDaemon>, PulseDaemonError> start(const PulseDaemonOptions& options = {});
    ~PulseDaemon();
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    // The address clients connect to: "unix:" and the socket path.
    const std::string& server() const { return server_; }
    const std::string& sink_name() const { return sink_; }
    std::string monitor_name() const { return sink_ + ".monitor"; }
    const std::string& source_name() const { return source_; }
    const PulseDaemonOptions& options() const { return options_; }
    const std::filesystem::path& folder() const { return folder_; }

    // Plays mono samples at the source rate through the default input, after what was queued
    // before, in place of the sine; none of it is dropped while the daemon is slow to read.
    // Answers how long the queue now takes to play out.
    std::chrono::milliseconds say(const std::vector<std::int16_t>& mono);

    // How far behind the wall clock the daemon is in reading the input: sound "spoken" by now
    // that no recording can hold yet.
    std::chrono::milliseconds input_lag() const;

    // Drops every client's connection, as a server that restarts does; false when the daemon
    // could not be asked.
    bool drop_clients();

    // Sets PULSE_SERVER to this daemon until destruction (the old value comes back then).
    void export_environment();
    // The daemon's own log so far, for failure messages.
    std::string log() const;

private:
    PulseDaemon() = default;
    void stop();

    PulseDaemonOptions options_;
    std::filesystem::path folder_;
    std::string server_;
    std::string sink_ = "quoralin_sink";
    std::string source_ = "quoralin_sine";
    pid_t pid_ = -1;
    struct Feeder;
    std::unique_ptr<Feeder> feeder_;
    bool exported_ = false;
    std::optional<std::string> old_server_;
};

// Watches, on a thread of its own, for a client's capture stream on the daemon's default input:
// when one appears and when the last one goes. A capture's own start is when recording really
// begins, however long the client took to get there after being asked.
class CaptureWatch {
public:
    using Instant = std::chrono::steady_clock::time_point;
    explicit CaptureWatch(const PulseDaemon& daemon);
    ~CaptureWatch();
    CaptureWatch(const CaptureWatch&) = delete;
    CaptureWatch& operator=(const CaptureWatch&) = delete;

    // When a capture was first seen; nothing when none came in time.
    std::optional<Instant> wait_opened(std::chrono::milliseconds timeout);
    // When, after that, no capture was left.
    std::optional<Instant> wait_closed(std::chrono::milliseconds timeout);
    std::string error() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Records one source of a daemon (usually the sink's monitor) on a thread of its own, as mono
// float samples at `rate`, from construction until stop().
class SourceRecorder {
public:
    SourceRecorder(const std::string& server, const std::string& source, std::uint32_t rate);
    ~SourceRecorder();
    SourceRecorder(const SourceRecorder&) = delete;
    SourceRecorder& operator=(const SourceRecorder&) = delete;

    // Waits until the stream is open; false on failure or after the timeout.
    bool wait_started(std::chrono::milliseconds timeout);
    // Ends the recording and answers what was recorded.
    std::vector<float> stop();
    const std::string& error() const { return error_; }

private:
    struct State;
    std::shared_ptr<State> state_;
    std::string error_;
};

}  // namespace quoralin::testing

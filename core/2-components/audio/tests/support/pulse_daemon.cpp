/*
 * Runs a private pulseaudio process in a temporary folder, feeds its default input through a pipe
 * and observes it as an ordinary client. start() writes the configuration, spawns the program,
 * polls until a probe connection succeeds, and then opens the pipe and starts the Feeder thread.
 * say() and input_lag() work on that thread's queue and counters, and answer zero without it.
 * SourceRecorder and CaptureWatch each run a client thread that shares a State with its owner:
 * results pass under a mutex and a condition variable, and an atomic flag asks the thread to end.
 * The destructors join the threads before what they use goes away.
 */
#include "quoralin/audio_testing/pulse_daemon.hpp"

#include <fcntl.h>
#include <pulse/simple.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace quoralin::testing {
namespace fs = std::filesystem;
namespace {

// Looks through PATH in order, as a shell does: an empty entry means the current folder, and an
// unset PATH falls back to the two usual folders.
std::optional<fs::path> find_program(const char* name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Connects `context` to `server` and runs `loop` until it is ready; false when the connection
// failed or was not ready within `limit`.
bool connect_within(pa_mainloop* loop, pa_context* context, const std::string& server, std::chrono::milliseconds limit) {
    // Without NOAUTOSPAWN the client library could launch a server of its own when none answers,
    // and the probe would then not be about ours.
    if (pa_context_connect(context, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pa_context_state_t s = pa_context_get_state(context);
        if (s == PA_CONTEXT_READY) return true;
        if (!PA_CONTEXT_IS_GOOD(s) || std::chrono::steady_clock::now() > deadline) return false;
        // The timeout is in microseconds: the poll wakes after 20 ms at the latest, so the
        // deadline is looked at even when the server sends nothing.
        pa_mainloop_prepare(loop, 20000);
        pa_mainloop_poll(loop);
        pa_mainloop_dispatch(loop);
    }
}

// Whether a client can finish connecting to the server now.
bool server_answers(const std::string& server) {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "quoralin-test-probe");
    const bool ready = connect_within(loop, context, server, std::chrono::seconds(2));
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    return ready;
}

// Builds the script the daemon runs at start. Order matters: a sink or source must be loaded
// before it can be named as the default.
std::string configuration(const PulseDaemonOptions& o, const fs::path& socket, const std::string& sink,
                          const std::string& source) {
    std::ostringstream out;
    // Anonymous access spares the clients the authentication cookie, which they would otherwise
    // look for in the user's own folders.
    out << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket.string() << "\n";
    out << "load-module module-null-sink sink_name=" << sink << " rate=" << o.sink_rate
        << " channels=" << o.sink_channels << "\n";
    out << "set-default-sink " << sink << "\n";
    if (o.with_source && o.sine_module) {
        // This source is given no channel count, so source_channels has no effect on it.
        out << "load-module module-sine-source source_name=" << source << " rate=" << o.source_rate
            << " frequency=" << o.source_frequency << "\n";
    } else if (o.with_source) {
        // The path must be the one start() opens for writing: source.fifo beside the socket.
        out << "load-module module-pipe-source source_name=" << source << " file=" << (socket.parent_path() / "source.fifo").string()
            << " format=s16le rate=" << o.source_rate << " channels=" << o.source_channels << "\n";
    }
    if (o.with_source) out << "set-default-source " << source << "\n";
    return out.str();
}

// The daemon's environment: ours without any pointer to the user's server or session bus,
// with every folder it writes inside its own.
std::vector<std::string> daemon_environment(const fs::path& folder) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        // Variables set again below are dropped here first, so that the daemon does not get two
        // entries of the same name.
        if (entry.starts_with("PULSE_") || entry.starts_with("DBUS_") || entry.starts_with("HOME=") ||
            entry.starts_with("XDG_") || entry.starts_with("DISPLAY="))
            continue;
        env.emplace_back(entry);
    }
    env.push_back("HOME=" + folder.string());
    env.push_back("XDG_RUNTIME_DIR=" + folder.string());
    env.push_back("XDG_CONFIG_HOME=" + (folder / "config").string());
    env.push_back("XDG_STATE_HOME=" + (folder / "state").string());
    env.push_back("PULSE_RUNTIME_PATH=" + (folder / "runtime").string());
    env.push_back("PULSE_STATE_PATH=" + (folder / "state").string());
    return env;
}

}  // namespace

// Writes the sine (or silence) into the pipe source at its rate on the wall clock. The daemon
// reads the pipe only while something records from it, and then only when its own thread gets to
// run, so the feeder tells the two apart by whether the daemon has read lately:
// - while it reads, nothing is dropped: what the pipe cannot take yet waits here and goes in
//   later, so a loaded machine delays the input but never shortens it;
// - while it does not, hardly anything is kept, so a recording begun later does not start with
//   stale sound on top of its own time.
// Queued speech goes in place of the sine and is never dropped, unless it is live speech that
// nobody took.
struct PulseDaemon::Feeder {
    // One round of the feeder's loop; at 44100 Hz about 220 frames fall due in it.
    static constexpr auto kTick = std::chrono::milliseconds(5);
    // Longer than any stall of a loaded daemon that is recording.
    static constexpr auto kIdleAfter = std::chrono::milliseconds(400);
    // The backlog allowed while the daemon reads, 88200 frames at 44100 Hz. Frames due beyond it
    // are skipped.
    static constexpr std::uint32_t kMostOwedReadingMs = 2000;
    // The same limit while nobody reads: 220 frames at 44100 Hz, so a new recording finds at most
    // a few milliseconds of old sound.
    static constexpr std::uint32_t kMostOwedIdleMs = 5;
    static constexpr std::uint32_t kInPipeMs = 10;

    // Owned by the feeder from construction on, and closed in its destructor.
    int fd = -1;
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint32_t hz;
    bool live;
    std::atomic<bool> running{true};
    std::mutex mutex;
    // Mono samples not yet turned into frames, guarded by the mutex: say() appends at the back and
    // run() takes from the front.
    std::deque<std::int16_t> speech;
    std::thread thread;
    // A steady clock count, stored by run() when it begins; 0 means that the thread has not got
    // there yet.
    std::atomic<std::chrono::steady_clock::rep> began_at{0};
    std::atomic<std::uint64_t> skipped{0};        // frames never made: nobody was recording
    std::atomic<std::uint64_t> written_total{0};  // bytes in the pipe so far

    // Frames due by the wall clock that the daemon has not read yet, whether they wait here, in
    // the pipe, or have not been made because this thread did not get to run.
    std::uint64_t lag_frames() const {
        // Called from other threads than the feeder's, so it works from the atomics and the pipe
        // alone. At 44100 Hz mono, one second after the start with nothing skipped, 44100 frames
        // are due; with 88200 bytes written and 882 unread, 43659 are taken, and the lag is 441
        // frames.
        const auto began = began_at.load();
        if (began == 0) return 0;
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(began)));
        // Skipped frames were never offered to the daemon, so they do not count as owed. The
        // minimum keeps the unsigned difference from wrapping when run() has skipped up to a later
        // instant than the one measured here.
        const std::uint64_t due = std::uint64_t(elapsed.count()) * rate / 1000000 - std::min<std::uint64_t>(skipped.load(), std::uint64_t(elapsed.count()) * rate / 1000000);
        int unread = 0;
        if (::ioctl(fd, FIONREAD, &unread) < 0 || unread < 0) unread = 0;
        const std::uint64_t written = written_total.load();
        // run() writes to the pipe before it updates the total, so for a moment the pipe can hold
        // more than written says; the minimum keeps that from wrapping.
        const std::uint64_t taken = (written - std::min<std::uint64_t>(written, std::uint64_t(unread))) / (sizeof(std::int16_t) * channels);
        return due > taken ? due - taken : 0;
    }

    Feeder(int fd_, std::uint32_t rate_, std::uint16_t channels_, std::uint32_t hz_, bool live_)
        : fd(fd_), rate(rate_), channels(channels_), hz(hz_), live(live_) {
        // Started in the body and not in the initialiser list, because run() uses members declared
        // after the thread, which are initialised by now.
        thread = std::thread([this] { run(); });
    }

    // Each round measures what the daemon has read, decides whether it is recording, skips frames
    // that are too old, makes those now due and tops up the pipe.
    void run() {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        // Writing to a pipe whose reader is gone raises SIGPIPE, which by default ends the whole
        // process. Blocked in this thread, it leaves write() to fail with an error instead.
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        const std::size_t frame_bytes = sizeof(std::int16_t) * channels;
        // At 44100 Hz this is 441 frames: 882 bytes in mono, 1764 in stereo. The minimum of one
        // frame keeps very low rates from never writing.
        const std::size_t in_pipe = frame_bytes * std::max<std::size_t>(1, rate * kInPipeMs / 1000);
        std::vector<char> pending;    // made, not yet taken by the pipe
        std::size_t pending_at = 0;   // how much of it is written
        std::uint64_t made = 0;       // frames made (or skipped) since the start
        std::uint64_t written = 0;    // bytes written into the pipe
        began_at.store(std::chrono::steady_clock::now().time_since_epoch().count());
        std::uint64_t taken = 0;      // bytes the daemon has read out of it
        const auto began = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(began_at.load()));
        // Set back by the idle time, so the feeder starts out as not being read and keeps hardly
        // anything until the daemon first takes bytes.
        auto last_taken = began - kIdleAfter;
        auto next = began;
        while (running.load()) {
            const auto now = std::chrono::steady_clock::now();
            int unread = 0;
            if (::ioctl(fd, FIONREAD, &unread) < 0 || unread < 0) unread = 0;
            // What was written and is no longer in the pipe has been read. A rise in that count is
            // the sign that something records.
            if (written - std::uint64_t(unread) > taken) {
                taken = written - std::uint64_t(unread);
                last_taken = now;
            }
            const bool reading = now - last_taken < kIdleAfter;
            if (!reading && pending_at < pending.size()) {
                // Nobody records: what waits here would only be stale later.
                pending.clear();
                pending_at = 0;
            }
            if (pending_at == pending.size()) {
                pending.clear();
                pending_at = 0;
            }
            const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - began);
            // Counted from the start each time and not added up per round, so rounding errors and
            // late wake-ups do not build up.
            const std::uint64_t due = std::uint64_t(elapsed.count()) * rate / 1000000;
            const std::uint64_t most_owed = std::uint64_t(rate) * (reading ? kMostOwedReadingMs : kMostOwedIdleMs) / 1000;
            const std::uint64_t waiting = (pending.size() - pending_at + std::size_t(unread)) / frame_bytes;
            // Skips the oldest frames so that those waiting and those still to be made fit the
            // limit. Idle at 44100 Hz the limit is 220: with 100 waiting and 220 newly due, kept
            // is due minus 120, so 100 frames are skipped and 120 made. The condition ensures that
            // kept is above made, so the subtractions below cannot wrap.
            if (due > made && waiting + (due - made) > most_owed) {
                const std::uint64_t kept = due - (most_owed > waiting ? most_owed - waiting : 0);
                if (live) {
                    // Said while nobody took it: gone, as from a microphone.
                    std::lock_guard lock(mutex);
                    // One speech sample belongs to one frame, so as many samples go as frames are
                    // skipped, or all that are left if there are fewer.
                    speech.erase(speech.begin(), speech.begin() + std::ptrdiff_t(std::min<std::uint64_t>(kept - made, speech.size())));
                }
                skipped.fetch_add(kept - made);
                made = kept;
            }
            if (due > made) {
                std::lock_guard lock(mutex);
                for (; made < due; ++made) {
                    std::int16_t v = 0;
                    // Speech that is not live stays queued while nobody reads; the frames made
                    // meanwhile carry the sine or silence.
                    if ((reading || live) && !speech.empty()) {
                        v = speech.front();
                        speech.pop_front();
                    } else if (hz != 0) {
                        // The phase comes from the frame number, which skipped frames advance too,
                        // so the tone stays tied to the wall clock. The amplitude of 16384 is half
                        // of 32768.
                        v = static_cast<std::int16_t>(16384 * std::sin(2 * 3.14159265358979323846 * double(hz) * double(made) / double(rate)));
                    }
                    char bytes[sizeof v];
                    std::memcpy(bytes, &v, sizeof v);
                    for (std::uint16_t c = 0; c < channels; ++c) pending.insert(pending.end(), bytes, bytes + sizeof v);
                }
            }
            // The pipe holds no more than a few milliseconds: the rest waits here, where it can
            // still be dropped when the recording ends. The pipe carries bytes in order, so a
            // write that ends inside a frame is finished by the next one.
            const std::size_t room = in_pipe > std::size_t(unread) ? in_pipe - std::size_t(unread) : 0;
            if (room > 0 && pending_at < pending.size()) {
                // The pipe is non-blocking: when it takes nothing, pending_at stays where it is
                // and the same bytes are tried in the next round.
                const ssize_t n = ::write(fd, pending.data() + pending_at, std::min(room, pending.size() - pending_at));
                if (n > 0) {
                    pending_at += static_cast<std::size_t>(n);
                    written += static_cast<std::uint64_t>(n);
                    written_total.store(written);
                }
            }
            // Stepping from the planned time and not from now keeps the pace; after a stall the
            // sleeps return at once until the plan has caught up.
            next += kTick;
            std::this_thread::sleep_until(next);
        }
    }

    ~Feeder() {
        running.store(false);
        // The thread must have ended before the descriptor is closed, or it could write to a
        // number that has since been given to another file.
        if (thread.joinable()) thread.join();
        ::close(fd);
    }
};

Result<std::unique_ptr<PulseDaemon>, PulseDaemonError> PulseDaemon::start(const PulseDaemonOptions& options) {
    const auto program = find_program("pulseaudio");
    if (!program) return tl::unexpected(PulseDaemonError{true, "pulseaudio is not installed; the sound tests need it"});

    // From here on an error return destroys this object, and its destructor stops the process if
    // one was spawned and removes the folder if one was made.
    std::unique_ptr<PulseDaemon> daemon(new PulseDaemon());
    daemon->options_ = options;
    // Short, so the socket path stays well inside the 108 bytes of a unix address.
    std::string pattern = (fs::temp_directory_path() / "qpa-XXXXXX").string();
    // mkdtemp() replaces the six X in place, so afterwards the pattern is the folder's real name.
    // On failure folder_ is still empty and nothing gets removed.
    if (!::mkdtemp(pattern.data()))
        return tl::unexpected(PulseDaemonError{false, std::string("cannot make the daemon's folder: ") + std::strerror(errno)});
    daemon->folder_ = pattern;
    for (const char* sub : {"config", "state", "runtime"}) fs::create_directories(daemon->folder_ / sub);
    const fs::path socket = daemon->folder_ / "native";
    daemon->server_ = "unix:" + socket.string();
    // The pipe source makes this pipe itself.
    const fs::path fifo = daemon->folder_ / "source.fifo";
    const fs::path script = daemon->folder_ / "daemon.pa";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the daemon is spawned.
    std::ofstream(script) << configuration(options, socket, daemon->sink_, daemon->source_);

    const std::string log = (daemon->folder_ / "daemon.log").string();
    // With --daemonize=no the spawned process is itself the daemon, so its pid can be waited for
    // and signalled. -n leaves out the default script, and the idle time of -1 keeps the daemon up
    // while it has no clients.
    std::vector<std::string> args{program->string(),
                                  "-n",
                                  "--daemonize=no",
                                  "--system=no",
                                  "--exit-idle-time=-1",
                                  "--use-pid-file=no",
                                  "--realtime=no",
                                  "--high-priority=no",
                                  "--log-target=stderr",
                                  "--log-level=notice",
                                  "-F",
                                  script.string()};
    std::vector<std::string> env = daemon_environment(daemon->folder_);
    // These hold pointers into the strings of args and env, so neither vector may change before
    // the spawn. Both arrays end with a null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard error joins standard output in the log file, where log() finds the daemon's
    // messages.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn() returns the error number itself, so the message is made from that and not from
    // errno.
    if (spawned != 0)
        return tl::unexpected(PulseDaemonError{false, std::string("cannot start pulseaudio: ") + std::strerror(spawned)});
    daemon->pid_ = pid;

    const auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // waitpid() has reaped the process, so its number may be reused; clearing it keeps
            // stop() from signalling a stranger.
            daemon->pid_ = -1;
            return tl::unexpected(PulseDaemonError{false, "pulseaudio exited at start:\n" + daemon->log()});
        }
        // The cheap look for the socket comes first, as a probe may take up to two seconds; the
        // start can therefore run past its deadline by about that much.
        if (fs::exists(socket) && server_answers(daemon->server_)) break;
        if (std::chrono::steady_clock::now() > deadline)
            return tl::unexpected(PulseDaemonError{false, "pulseaudio did not answer in time:\n" + daemon->log()});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Has to follow the wait above: the pipe exists only once the daemon has loaded its source,
    // and a non-blocking open for writing fails when nobody has the pipe open for reading.
    if (options.with_source && !options.sine_module) {
        // The daemon holds the pipe open for reading, so this open does not wait.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return tl::unexpected(PulseDaemonError{false, std::string("cannot open the source pipe: ") + std::strerror(errno)});
        daemon->feeder_ = std::make_unique<Feeder>(fd, options.source_rate, options.source_channels, options.source_frequency,
                                                   options.live_speech);
    }
    return daemon;
}

PulseDaemon::~PulseDaemon() {
    if (exported_) {
        if (old_server_) ::setenv("PULSE_SERVER", old_server_->c_str(), 1);
        else ::unsetenv("PULSE_SERVER");
    }
    // The feeder goes before the daemon, so it is not left writing into a pipe without a reader.
    // The folder goes last, when the daemon no longer uses it.
    feeder_.reset();
    stop();
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
}

void PulseDaemon::stop() {
    // Makes a second call harmless, and matters for more than that: kill() with -1 would signal
    // every process this user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // Polls for up to five seconds after SIGTERM, then kills. Both ways reap the process, so no
    // zombie is left behind.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

std::chrono::milliseconds PulseDaemon::input_lag() const {
    if (!feeder_) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(feeder_->lag_frames() * 1000 / feeder_->rate);
}

std::chrono::milliseconds PulseDaemon::say(const std::vector<std::int16_t>& mono) {
    if (!feeder_) return std::chrono::milliseconds(0);
    std::lock_guard lock(feeder_->mutex);
    feeder_->speech.insert(feeder_->speech.end(), mono.begin(), mono.end());
    // Counts everything still queued, earlier calls included: 22050 samples left and 44100 added
    // at 44100 Hz give 1500 ms. Samples already made into frames are not in it.
    return std::chrono::milliseconds(feeder_->speech.size() * 1000 / feeder_->rate);
}

void PulseDaemon::export_environment() {
    // The old value is saved on the first call only; a second call would otherwise save this
    // daemon's own address and restore that.
    if (!exported_) {
        const char* old = std::getenv("PULSE_SERVER");
        if (old) old_server_ = old;
        exported_ = true;
    }
    ::setenv("PULSE_SERVER", server_.c_str(), 1);
}

// Reads the file afresh on each call; when there is none yet, the answer is an empty string.
std::string PulseDaemon::log() const {
    std::ifstream in(folder_ / "daemon.log");
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Held by both the recorder and its thread. The mutex guards the flags, samples and error text;
// running is atomic because the thread reads it without the lock.
struct SourceRecorder::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool failed = false;
    std::atomic<bool> running{true};
    std::vector<float> samples;
    std::string error;
    std::thread thread;
};

SourceRecorder::SourceRecorder(const std::string& server, const std::string& source, std::uint32_t rate)
    : state_(std::make_shared<State>()) {
    state_->thread = std::thread([state = state_, server, source, rate] {
        pa_sample_spec spec{};
        spec.format = PA_SAMPLE_FLOAT32NE;
        spec.rate = rate;
        spec.channels = 1;
        pa_buffer_attr attr{};
        // The value -1 leaves a setting to the server. The fragment size alone is chosen, 10 ms of
        // sound (1920 bytes at 48000 Hz), so that samples arrive in small steps and not in large,
        // late blocks.
        attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &spec));
        int error = 0;
        pa_simple* stream = pa_simple_new(server.c_str(), "quoralin-test-recorder", PA_STREAM_RECORD, source.c_str(),
                                          "measure", &spec, nullptr, &attr, &error);
        {
            // Success and failure are both announced, so wait_started() does not sit out its
            // timeout when the stream cannot be opened.
            std::lock_guard lock(state->mutex);
            state->started = stream != nullptr;
            state->failed = stream == nullptr;
            if (!stream) state->error = pa_strerror(error);
            state->changed.notify_all();
        }
        if (!stream) return;
        // Ten milliseconds, 480 samples at 48000 Hz. A read returns when the chunk is full, so
        // this is also how often the running flag is looked at.
        std::vector<float> chunk(rate / 100);
        while (state->running.load()) {
            if (pa_simple_read(stream, chunk.data(), chunk.size() * sizeof(float), &error) < 0) break;
            // Locked after the read and not around it, so that nobody waits for the mutex while
            // sound is still coming in.
            std::lock_guard lock(state->mutex);
            state->samples.insert(state->samples.end(), chunk.begin(), chunk.end());
        }
        pa_simple_free(stream);
    });
}

SourceRecorder::~SourceRecorder() { (void)stop(); }

bool SourceRecorder::wait_started(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout, [&] { return state_->started || state_->failed; });
    error_ = state_->error;
    return state_->started;
}

// Joins the thread before taking the samples, so the last chunk is in. A second call finds the
// thread already joined and the samples moved out.
std::vector<float> SourceRecorder::stop() {
    state_->running.store(false);
    if (state_->thread.joinable()) state_->thread.join();
    std::lock_guard lock(state_->mutex);
    error_ = state_->error;
    return std::move(state_->samples);
}

struct CaptureWatch::State {
    std::mutex mutex;
    std::condition_variable changed;
    // Both instants are set once, for the first time captures appear and the first time none is
    // left after that; later captures do not change them.
    std::optional<Instant> opened;
    std::optional<Instant> closed;
    std::string error;
    std::atomic<bool> running{true};
    std::thread thread;
};

namespace {

// Runs the loop until `op` is done; false when the connection broke or it took over a second.
bool finish(pa_mainloop* loop, pa_context* context, pa_operation* op) {
    if (!op) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) || std::chrono::steady_clock::now() > deadline) {
            // Callers pass pointers to their own local variables to the callback. Cancelling
            // ensures that a late answer does not write there after they have returned.
            pa_operation_cancel(op);
            break;
        }
        pa_mainloop_prepare(loop, 20000);
        pa_mainloop_poll(loop);
        pa_mainloop_dispatch(loop);
    }
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
}

}  // namespace

// Lists the clients first and disconnects them afterwards, one request at a time, up to the first
// that fails. With clients 3, 5 and 7, where 7 is this connection, it drops 3 and 5. With no
// others there is nothing to do and the answer is true.
bool PulseDaemon::drop_clients() {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "quoralin-test-dropper");
    bool done = connect_within(loop, context, server_, std::chrono::seconds(2));
    std::vector<std::uint32_t> others;
    if (done) {
        struct List {
            std::uint32_t own;
            std::vector<std::uint32_t>* others;
        } list{pa_context_get_index(context), &others};
        done = finish(loop, context,
                      pa_context_get_client_info_list(
                          context,
                          [](pa_context*, const pa_client_info* info, int eol, void* p) {
                              auto* l = static_cast<List*>(p);
                              // The own connection is left out, as dropping it would cut off the
                              // remaining requests. The list ends with a call where eol is not
                              // zero and info is null.
                              if (eol == 0 && info && info->index != l->own) l->others->push_back(info->index);
                          },
                          &list));
    }
    for (std::uint32_t client : others)
        done = done && finish(loop, context, pa_context_kill_client(context, client, nullptr, nullptr));
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    return done;
}

CaptureWatch::CaptureWatch(const PulseDaemon& daemon) : state_(std::make_shared<State>()) {
    // The thread gets copies of the address and the source name, so it does not touch the daemon
    // object later.
    state_->thread = std::thread([state = state_, server = daemon.server(), source = daemon.source_name()] {
        // An error also wakes the waiting methods, which then return without using up their
        // timeout.
        const auto fail = [&](std::string text) {
            std::lock_guard lock(state->mutex);
            state->error = std::move(text);
            state->changed.notify_all();
        };
        pa_mainloop* loop = pa_mainloop_new();
        pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "quoralin-test-capture-watch");
        const auto close = [&] {
            pa_context_disconnect(context);
            pa_context_unref(context);
            pa_mainloop_free(loop);
        };
        if (pa_context_connect(context, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            fail("cannot connect to the sound server");
            return close();
        }
        while (pa_context_get_state(context) != PA_CONTEXT_READY) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
                fail("cannot connect to the sound server");
                return close();
            }
            pa_mainloop_prepare(loop, 20000);
            pa_mainloop_poll(loop);
            pa_mainloop_dispatch(loop);
        }
        struct Poll {
            std::uint32_t source = PA_INVALID_INDEX;
            int captures = 0;
        } poll;
        // Capture streams name their source by index, so the name is looked up once before the
        // polling begins.
        auto* op = pa_context_get_source_info_by_name(
            context, source.c_str(),
            [](pa_context*, const pa_source_info* info, int eol, void* p) {
                if (eol == 0 && info) static_cast<Poll*>(p)->source = info->index;
            },
            &poll);
        if (!finish(loop, context, op) || poll.source == PA_INVALID_INDEX) {
            fail("the sound server has no source " + source);
            return close();
        }
        // A few milliseconds between looks keeps the instants close to the truth.
        while (state->running.load()) {
            // The callback adds one for each stream on the source, so the count must start from
            // zero for each listing.
            poll.captures = 0;
            op = pa_context_get_source_output_info_list(
                context,
                [](pa_context*, const pa_source_output_info* info, int eol, void* p) {
                    auto* poll = static_cast<Poll*>(p);
                    if (eol == 0 && info && info->source == poll->source) ++poll->captures;
                },
                &poll);
            if (!finish(loop, context, op)) {
                fail("the sound server stopped answering");
                break;
            }
            // Taken after the answer has arrived, so an instant is late by up to one request and
            // the pause below, never early.
            const auto now = std::chrono::steady_clock::now();
            {
                std::lock_guard lock(state->mutex);
                if (!state->opened && poll.captures > 0) state->opened = now;
                else if (state->opened && !state->closed && poll.captures == 0) state->closed = now;
                state->changed.notify_all();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        close();
    });
}

CaptureWatch::~CaptureWatch() {
    state_->running.store(false);
    if (state_->thread.joinable()) state_->thread.join();
}

std::optional<CaptureWatch::Instant> CaptureWatch::wait_opened(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    // An error ends the wait as well, but an instant seen before the error is still returned.
    state_->changed.wait_for(lock, timeout, [&] { return state_->opened || !state_->error.empty(); });
    return state_->opened;
}

std::optional<CaptureWatch::Instant> CaptureWatch::wait_closed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout, [&] { return state_->closed || !state_->error.empty(); });
    return state_->closed;
}

std::string CaptureWatch::error() const {
    std::lock_guard lock(state_->mutex);
    return state_->error;
}

}  // namespace quoralin::testing

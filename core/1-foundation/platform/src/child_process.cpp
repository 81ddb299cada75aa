/*
 * Runs a helper program under a time limit and returns how it ended, with what it wrote to
 * standard output and standard error. run_child starts it with two pipes, closes its own copies of
 * the write ends, reads both pipes through poll until they end or time runs out, and then reaps
 * the child. Fd owns the pipe ends, so an early return closes them too.
 */
#include "quoralin/platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

extern char** environ;

namespace quoralin::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Sole owner of a descriptor. A move leaves -1 behind, which reset skips, so the number is closed
// once and not again after it has been reused.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
};

std::optional<Pipe> make_pipe() {
    int fds[2];
    // Close-on-exec keeps these ends out of children that other threads start meanwhile; a stray
    // write end there would hold off the end of the pipe.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::vector<std::string> child_environment(const ChildSpec& spec) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        bool replaced = false;
        // The name must be followed directly by '=': setting PATH drops "PATH=/bin" but keeps
        // "PATH_EXTRA=1".
        for (const auto& [name, value] : spec.env)
            replaced = replaced || (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=');
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [name, value] : spec.env) env.push_back(name + "=" + value);
    return env;
}

// Appends what the pipe holds now; false once it reached its end.
bool drain(int fd, std::string& into, std::size_t cap) {
    std::array<char, 16384> buffer;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            // Bytes past the cap are still read, then dropped, because a full pipe would block the
            // child. With a cap of 1000 and 900 held, a read of 500 appends 100.
            const std::size_t room = into.size() < cap ? cap - into.size() : 0;
            into.append(buffer.data(), std::min(room, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The pipe is empty for now but still open. This relies on the read end being
        // non-blocking; otherwise the loop would wait here and starve the other stream.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

}  // namespace

Result<ChildOutcome> run_child(const ChildSpec& spec) {
    auto out = make_pipe();
    auto err = make_pipe();
    if (!out || !err) return fail("cannot start " + spec.program.string() + ": " + errno_text(errno));

    std::vector<std::string> args{spec.program.string()};
    args.insert(args.end(), spec.args.begin(), spec.args.end());
    std::vector<std::string> env = child_environment(spec);
    // These pointers lead into the strings of args and env, which must stay unchanged until the
    // spawn returns.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // File actions run in the order they are added, so both duplicates must come before the close
    // from 3 up, which removes the original pipe ends.
    posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err->write.get(), 2);
    // Descriptors other threads opened without close-on-exec stay out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so the time limit ends whatever it started too; a clean signal
    // mask and default handlers, whatever this thread blocks.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group whose id is the child's pid, which is what makes kill(-pid) reach
    // the whole group.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, spec.program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns its error number, so the text comes from that value and not from errno.
    if (spawned != 0) return fail("cannot start " + spec.program.string() + ": " + errno_text(spawned));
    // While this process held a write end, the pipes would not report their end even after the
    // child had exited.
    out->write.reset();
    err->write.reset();
    ::fcntl(out->read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err->read.get(), F_SETFL, O_NONBLOCK);

    ChildOutcome outcome;
    const auto deadline = Clock::now() + spec.time_limit;
    // After a kill, a descendant that left the group could keep the pipes open: read on only
    // a little longer.
    std::optional<Clock::time_point> give_up;
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        const auto now = Clock::now();
        if (!outcome.timed_out && now >= deadline) {
            outcome.timed_out = true;
            ::kill(-pid, SIGKILL);
            give_up = now + std::chrono::seconds(1);
        }
        if (give_up && now >= *give_up) break;
        const auto until = give_up ? *give_up : deadline;
        // The cast rounds down, so one is added: with 0.4 ms left, poll waits 1 ms instead of
        // spinning on a zero timeout.
        const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
        // poll ignores a negative descriptor, so a stream that has ended no longer wakes the loop.
        std::array<pollfd, 2> fds{pollfd{out_open ? out->read.get() : -1, POLLIN, 0},
                                  pollfd{err_open ? err->read.get() : -1, POLLIN, 0}};
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(wait_ms, 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        // Any event counts, a hang-up included: drain then collects what is left and finds the
        // end.
        if (out_open && fds[0].revents) out_open = drain(out->read.get(), outcome.out, spec.max_captured_bytes);
        if (err_open && fds[1].revents) err_open = drain(err->read.get(), outcome.err, spec.max_captured_bytes);
    }

    int status = 0;
    pid_t waited = -1;
    for (;;) {
        // After the kill a blocking wait is enough. Before it, WNOHANG keeps the deadline in force
        // for a child that closed its output but runs on.
        waited = ::waitpid(pid, &status, outcome.timed_out ? 0 : WNOHANG);
        if (waited < 0 && errno == EINTR) continue;
        if (waited != 0) break;
        // Both pipes closed but the child has not ended: it still runs within its limit.
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            outcome.timed_out = true;
            ::kill(-pid, SIGKILL);
            continue;
        }
        ::usleep(static_cast<useconds_t>(std::min<long long>(
            std::chrono::duration_cast<std::chrono::microseconds>(left).count(), 10000)));
    }
    if (waited == pid) {
        // A child either exits or dies by a signal, so the other field keeps its initial value.
        if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    }
    return outcome;
}

}  // namespace quoralin::platform

// Helper programs run through /bin/sh scripts: what comes back, what the child gets, and
// the time limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "quoralin/platform/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using quoralin::platform::ChildSpec;
using quoralin::platform::run_child;

// Builds a spec that runs the script through sh -c. The 20 s default is generous, so a test that
// is not about the limit should not reach it.
ChildSpec shell(std::string script, std::chrono::milliseconds limit = 20s) {
    ChildSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", std::move(script)};
    spec.time_limit = limit;
    return spec;
}

TEST(ChildProcess, ExitCodeAndBothStreams) {
    auto ran = run_child(shell("printf 'to out'; printf 'to err' >&2; exit 3"));
    ASSERT_TRUE(ran) << ran.error().full();
    EXPECT_EQ(ran->exit_code, 3);
    EXPECT_EQ(ran->signal, 0);
    EXPECT_FALSE(ran->timed_out);
    EXPECT_FALSE(ran->succeeded());
    EXPECT_EQ(ran->out, "to out");
    EXPECT_EQ(ran->err, "to err");
}

TEST(ChildProcess, StandardInputIsEmptyEvenWhenOursStaysOpen) {
    // Our own standard input becomes a pipe nobody writes to: a child that inherited it would
    // wait for the time limit.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Kept so that our own input can be put back before the assertions: a failed ASSERT returns at
    // once and would leave the pipe in place for later tests.
    const int saved = ::dup(0);
    ::dup2(fds[0], 0);
    const auto start = std::chrono::steady_clock::now();
    auto ran = run_child(shell("cat; echo done", 5s));
    ::dup2(saved, 0);
    ::close(saved);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(ran);
    EXPECT_FALSE(ran->timed_out);
    EXPECT_EQ(ran->out, "done\n");
    // Staying under 4 s shows that cat met the end of its input at once and did not run into the 5
    // s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(ChildProcess, EnvironmentIsOursWithTheGivenValuesSet) {
    ::setenv("QUORALIN_CHILD_KEPT", "kept", 1);
    ::setenv("QUORALIN_CHILD_REPLACED", "old", 1);
    // The three values cover a variable passed through, one overridden and one added.
    auto spec = shell("printf '%s|%s|%s' \"$QUORALIN_CHILD_KEPT\" \"$QUORALIN_CHILD_REPLACED\" \"$QUORALIN_CHILD_NEW\"");
    spec.env = {{"QUORALIN_CHILD_REPLACED", "new"}, {"QUORALIN_CHILD_NEW", "/engine/folder"}};
    auto ran = run_child(spec);
    ::unsetenv("QUORALIN_CHILD_KEPT");
    ::unsetenv("QUORALIN_CHILD_REPLACED");
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->out, "kept|new|/engine/folder");
}

TEST(ChildProcess, OurDescriptorsStayOutOfTheChild) {
    const int fd = ::open("/dev/null", O_RDONLY);  // no close-on-exec
    // Numbers 0 to 2 are set up anew in the child, so a lower one would prove nothing.
    ASSERT_GE(fd, 3);
    // The output decides: "leaked" is printed when the descriptor exists in the child, and exit 0
    // keeps the status the same either way.
    auto ran = run_child(shell("test -e /proc/self/fd/" + std::to_string(fd) + " && echo leaked; exit 0"));
    ::close(fd);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->out, "");
}

TEST(ChildProcess, LargeOutputOnBothStreamsIsDrainedAndCapped) {
    // Far more than a pipe holds, so the script can finish only if both streams are read on past
    // the cap. The first 1000 bytes are kept, which leaves the final "end" out.
    auto spec = shell("head -c 8000000 /dev/zero; head -c 8000000 /dev/zero >&2; echo end >&2");
    spec.max_captured_bytes = 1000;
    auto ran = run_child(spec);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(ran->succeeded());
    EXPECT_EQ(ran->out.size(), 1000u);
    EXPECT_EQ(ran->err.size(), 1000u);
}

TEST(ChildProcess, TimeLimitKillsTheChildAndWhatItStarted) {
    const auto start = std::chrono::steady_clock::now();
    // The shell prints the pid of its background sleep and waits, so both processes are alive when
    // the 300 ms run out.
    auto ran = run_child(shell("sleep 30 & echo $!; wait", 300ms));
    ASSERT_TRUE(ran);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(ran->timed_out);
    EXPECT_EQ(ran->signal, SIGKILL);
    // A death by signal leaves the exit code at its initial -1.
    EXPECT_EQ(ran->exit_code, -1);
    const pid_t grandchild = std::stoi(ran->out);
    // Killed with its group; whoever adopted it reaps it soon after.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        // Signal 0 just tests whether the pid exists, and a killed process still does until it is
        // reaped. The loop therefore allows up to 100 waits of 50 ms, 5 s in all.
        gone = ::kill(grandchild, 0) != 0;
        if (!gone) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone);
}

TEST(ChildProcess, ProgramThatCannotStart) {
    ChildSpec missing;
    missing.program = "/nonexistent/whisper-cli";
    auto ran = run_child(missing);
    ASSERT_FALSE(ran);
    EXPECT_NE(ran.error().message().find("/nonexistent/whisper-cli"), std::string::npos);

    ChildSpec not_executable;
    // A plain text file without execute permission: the start fails for another reason than a
    // missing path, and that must come back as an error too.
    not_executable.program = "/etc/hostname";
    EXPECT_FALSE(run_child(not_executable));
}

}  // namespace

/*
 * Drives the X display from the tests by running outside programs one at a time and waiting for
 * each to end. Everything goes through run_program, whose exit status and standard output the
 * callers parse or ignore. Desktop keeps no state of its own: pointer, focus and held button live
 * in the display, so clicking a field before typing, or pressing before move and release, is up to
 * the caller. The fixed pauses after pointer and key actions give the window time to react, since
 * xdotool can end before the window has handled the event.
 */
#include "desktop.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sstream>
#include <utility>
#include <thread>

extern char** environ;

namespace quoralin::testing {

// Output is drained to its end before the wait, since a child that filled the pipe would block in
// its write and never exit. Standard error is not captured. A status of -1 stands for no pipe, no
// start, or an end by signal.
Ran run_program(const std::vector<std::string>& argv) {
    Ran ran;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return ran;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        return ran;
    }
    char buffer[4096];
    // A signal for another child (the clients, the server) must not cut the output short.
    for (;;) {
        // Answers 0 only once no write end is open, which is why this process closed its own copy
        // above.
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0) ran.out.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

unsigned long Desktop::place_window(pid_t pid, int x, int y, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto found = run_program({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
        if (found.status == 0 && !found.out.empty()) {
            // The last window listed is the top-level one Qt maps last.
            std::string last = found.out.substr(0, found.out.find_last_not_of('\n') + 1);
            // With "101\n205\n" the line above leaves "101\n205" and this one "205"; with a single
            // window find_last_of gives npos, and npos + 1 is 0, so the whole text stays.
            last = last.substr(last.find_last_of('\n') + 1);
            run_program({"xdotool", "windowmove", "--sync", last, std::to_string(x), std::to_string(y)});
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return std::stoul(last);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

std::vector<Element> read_window(pid_t pid) {
    auto ran = run_program({"/usr/bin/python3", QUORALIN_ACCESSIBLE_READER, std::to_string(pid)});
    std::vector<Element> out;
    std::istringstream lines(ran.out);
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        // Only the first tab splits, so later tabs stay in the text; a line without one is all
        // name.
        out.push_back({line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1)});
    }
    return out;
}

std::string listing(pid_t pid) {
    std::string out;
    for (const auto& e : read_window(pid)) out += "\n  " + e.name + (e.text.empty() ? "" : " | " + e.text);
    return out;
}

namespace {

std::optional<std::pair<int, int>> pointer_location() {
    auto at = run_program({"xdotool", "getmouselocation", "--shell"});
    const auto x = at.out.find("X="), y = at.out.find("Y=");
    if (at.status != 0 || x == std::string::npos || y == std::string::npos) return std::nullopt;
    // stoi stops at the first character that is no digit, so the lines after each number do no
    // harm.
    return std::pair{std::stoi(at.out.substr(x + 2)), std::stoi(at.out.substr(y + 2))};
}

// A synchronous move to where the pointer already is waits for a motion that never comes
// (some fifteen seconds on this display), so the second click on one spot is not sent late.
void move_pointer(int x, int y) {
    // An unknown location compares unequal to the pair, so the move is still made.
    if (pointer_location() == std::pair{x, y}) return;
    run_program({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
}

}  // namespace

void Desktop::click(int x, int y, int button) {
    move_pointer(x, y);
    run_program({"xdotool", "click", std::to_string(button)});
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

std::chrono::steady_clock::time_point Desktop::press(int x, int y) {
    move_pointer(x, y);
    run_program({"xdotool", "mousedown", "1"});
    // Taken before the pause, so the time answered does not include it.
    const auto sent = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return sent;
}

// In small steps, as a hand moves, so the window sees the way and not only the end.
void Desktop::move(int x, int y) {
    const auto at = pointer_location();
    // With the location unknown, the way starts at its own end and each step lands on (x, y).
    const int from_x = at ? at->first : x, from_y = at ? at->second : y;
    constexpr int kSteps = 8;
    for (int i = 1; i <= kSteps; ++i) {
        // Multiplied before dividing: from 100 to 200 the steps are 112, 125, 137 and so on, and
        // the eighth is exactly 200.
        const int sx = from_x + (x - from_x) * i / kSteps;
        const int sy = from_y + (y - from_y) * i / kSteps;
        // A way of 3 pixels repeats spots (0, 0, 1, 1, 1, 2, 2, 3), and move_pointer skips the
        // repeats.
        move_pointer(sx, sy);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

std::chrono::steady_clock::time_point Desktop::release() {
    run_program({"xdotool", "mouseup", "1"});
    const auto sent = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return sent;
}

// The keys go to whichever window has the focus.
void Desktop::type(const std::string& ascii_text) {
    // Invitation codes may begin with '-', which xdotool would read as an option.
    run_program({"xdotool", "type", "--delay", "15", "--", ascii_text});
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

void Desktop::key(const std::string& keysym) {
    run_program({"xdotool", "key", keysym});
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

bool Desktop::screenshot(const std::filesystem::path& png) {
    return run_program({"import", "-window", "root", png.string()}).status == 0;
}

}  // namespace quoralin::testing

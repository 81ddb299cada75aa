#pragma once
// A person at the virtual display: pointer clicks and typing through xdotool, and
// screenshots of the whole screen through ImageMagick's import.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quoralin::testing {

// Runs a program with arguments (no shell), waits for it, answers its exit status and
// what it printed on standard output.
struct Ran {
    int status = -1;
    std::string out;
};
Ran run_program(const std::vector<std::string>& argv);

// What a screen reader finds shown in a process's window, in document order: each accessible
// object's name and its text.
struct Element {
    std::string name, text;
};
std::vector<Element> read_window(pid_t pid);
// For failure messages: what the window showed.
std::string listing(pid_t pid);

class Desktop {
public:
    // The window the process with this pid shows, moved so its top-left corner is at (x, y).
    // Answers 0 when none appeared in time.
    unsigned long place_window(pid_t pid, int x, int y, std::chrono::milliseconds timeout);

    void click(int x, int y, int button = 1);
    // A held left button: pressed at one point, moved while held, let go where it is. The press
    // answers when the display had it.
    std::chrono::steady_clock::time_point press(int x, int y);
    void move(int x, int y);
    // Answers when the display had the release, before the window's turn to see it.
    std::chrono::steady_clock::time_point release();
    void type(const std::string& ascii_text);
    void key(const std::string& keysym);  // e.g. "Return", "ctrl+a"
    bool screenshot(const std::filesystem::path& png);
};

}  // namespace quoralin::testing

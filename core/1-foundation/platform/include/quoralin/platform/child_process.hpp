#pragma once
// Runs a helper program to its end: no shell, standard input from /dev/null, both output
// pipes drained while it runs, and a time limit after which it and everything it started are
// killed.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "quoralin/common/result.hpp"

namespace quoralin::platform {

struct ChildSpec {
    std::filesystem::path program;  // run as given: no PATH search
    std::vector<std::string> args;  // the arguments after the program's own name
    // Set (or replaced) in the child's environment; the rest is this process's own.
    std::vector<std::pair<std::string, std::string>> env;
    std::chrono::milliseconds time_limit{60000};
    // Kept of each output stream; anything beyond is read and dropped, so the child never
    // blocks on a full pipe.
    std::size_t max_captured_bytes = 1 << 20;
};

struct ChildOutcome {
    int exit_code = -1;  // -1 unless the child exited by itself
    int signal = 0;      // the signal that ended it, or 0
    bool timed_out = false;
    std::string out;
    std::string err;

    bool succeeded() const { return exit_code == 0 && !timed_out; }
};

// Fails only when the program cannot be started (missing, not executable, no resources).
Result<ChildOutcome> run_child(const ChildSpec& spec);

}  // namespace quoralin::platform

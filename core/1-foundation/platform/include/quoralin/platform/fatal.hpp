#pragma once
// The fatal-failure hook: an unrecoverable failure is written to the application log as
// "panic: panicked at <file>:<line>:<column>:\n<message>" and nothing goes to standard error.
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace quoralin::platform {

inline constexpr int kFatalExitCode = 101;

// Installs the process-wide terminate handler. The first action of the process.
void install_fatal_hook();

// Builds and logs the panic entry.
void log_panic(std::string_view message, const std::source_location& where = std::source_location::current());

// The text of the exception in flight ("unknown failure" when it is not a std::exception).
std::string describe_exception(std::exception_ptr failure);

// Runs `body` on a worker thread: a failure is logged and ends that thread only.
template <typename Body>
void run_guarded(Body&& body, const std::source_location& where = std::source_location::current()) {
    try {
        body();
    } catch (...) {
        log_panic(describe_exception(std::current_exception()), where);
    }
}

}  // namespace quoralin::platform

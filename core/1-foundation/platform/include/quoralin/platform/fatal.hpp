#pragma once
// The fatal-failure hook: an unrecoverable failure is written to the application log as
// "panic: panicked at <file>:<line>:<column>:\n<message>" and nothing goes to standard error.
#include <exception>
#include <string>
#include <string_view>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace quoralin::platform {

inline constexpr int kFatalExitCode = 101;

// Where a call was made. clang 14, which builds the sanitizer and fuzz runs, has no
// std::source_location over GCC 12's library: there the compiler's builtins stand in for it.
#if defined(__cpp_lib_source_location)
using CallSite = std::source_location;
#else
class CallSite {
public:
    static constexpr CallSite current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                      unsigned column = __builtin_COLUMN()) noexcept {
        CallSite here;
        here.file_ = file;
        here.line_ = line;
        here.column_ = column;
        return here;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr unsigned line() const noexcept { return line_; }
    constexpr unsigned column() const noexcept { return column_; }

private:
    const char* file_ = "";
    unsigned line_ = 0;
    unsigned column_ = 0;
};
#endif

// Installs the process-wide terminate handler. The first action of the process.
void install_fatal_hook();

// Builds and logs the panic entry.
void log_panic(std::string_view message, const CallSite& where = CallSite::current());

// The text of the exception in flight ("unknown failure" when it is not a std::exception).
std::string describe_exception(std::exception_ptr failure);

// Runs `body` on a worker thread: a failure is logged and ends that thread only.
template <typename Body>
void run_guarded(Body&& body, const CallSite& where = CallSite::current()) {
    try {
        body();
    } catch (...) {
        log_panic(describe_exception(std::current_exception()), where);
    }
}

}  // namespace quoralin::platform

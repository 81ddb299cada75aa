/*
 * Logs an unrecoverable failure as a panic entry and ends the process with kFatalExitCode. The
 * terminate handler gets the text from describe_exception and passes it to log_panic.
 */
#include "quoralin/platform/fatal.hpp"

#include <cstdlib>
#include <stdexcept>

#include "quoralin/platform/app_log.hpp"

namespace quoralin::platform {

std::string describe_exception(std::exception_ptr failure) {
    // terminate can run with no exception in flight, and a null pointer must not be rethrown.
    if (!failure) return "unknown failure";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

void log_panic(std::string_view message, const CallSite& where) {
    std::string entry = "panic: panicked at ";
    entry += where.file_name();
    entry += ':' + std::to_string(where.line()) + ':' + std::to_string(where.column()) + ":\n";
    entry.append(message);
    log_line(entry);
}

namespace {
[[noreturn]] void on_terminate() {
    log_panic(describe_exception(std::current_exception()), CallSite::current());
    // Skips static destructors and exit handlers, which could touch half-broken state.
    std::_Exit(kFatalExitCode);
}
}  // namespace

void install_fatal_hook() { std::set_terminate(on_terminate); }

}  // namespace quoralin::platform

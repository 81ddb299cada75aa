/*
 * Passes ICE warnings and errors to the application log, collapsing a run of identical lines into
 * a count. The sink feeds one shared collapser, which writes a new line at once and counts its
 * immediate repeats. No timer runs here, so a pending count waits for the next line or a flush.
 */
#include "quoralin/backend/ice_log.hpp"

#include <memory>
#include <utility>

#include <quoralin/ice/log.hpp>
#include <quoralin/platform/app_log.hpp>

namespace quoralin::backend {

RepeatedLineCollapser::RepeatedLineCollapser(Write write, Clock clock, std::chrono::milliseconds every)
    : write_(std::move(write)), clock_(std::move(clock)), every_(every) {}

// The caller must hold mutex_.
void RepeatedLineCollapser::write_count() {
    if (repeats_ == 0) return;
    write_(last_ + " (repeated " + std::to_string(repeats_) + (repeats_ == 1 ? " more time)" : " more times)"));
    repeats_ = 0;
    written_at_ = clock_();
}

void RepeatedLineCollapser::line(bool error, const std::string& text) {
    // The prefix is compared too, so equal text at another level starts a new run.
    std::string full = (error ? "ICE error: " : "ICE warning: ") + text;
    std::lock_guard lock(mutex_);
    if (full == last_) {
        ++repeats_;
        if (clock_() - written_at_ >= every_) write_count();
        return;
    }
    // Needs the old last_: X, X, X, Y in quick succession gives X, X (repeated 2 more times), Y.
    write_count();
    write_(full);
    last_ = std::move(full);
    written_at_ = clock_();
}

void RepeatedLineCollapser::flush() {
    std::lock_guard lock(mutex_);
    write_count();
}

namespace {

// Lives as long as the process: the agent's threads may write until the very end.
RepeatedLineCollapser& app_log_collapser() {
    static auto* collapser = new RepeatedLineCollapser([](const std::string& line) { platform::log_line(line); },
                                                       [] { return std::chrono::steady_clock::now(); }, kIceRepeatReport);
    return *collapser;
}

}  // namespace

void send_ice_log_to_app_log() {
    ice::log::set_sink([](ice::log::Level level, const std::string& text) { app_log_collapser().line(level == ice::log::Level::Error, text);
    },
                       ice::log::Level::Warn);
}

void flush_ice_log() { app_log_collapser().flush(); }

}  // namespace quoralin::backend

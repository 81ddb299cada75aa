#pragma once
// The ICE agent writes its lines only to a sink of its own; the app sends its warnings and
// errors to the application log, beside the other call failures. A line the agent repeats
// (a failing call retries the same step several times a second) is written once, then counted.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace quoralin::backend {

// Writes the first of a run of identical lines and counts the rest: the count is written when
// another line comes, when the run has lasted `every` since the last line written, and on flush.
class RepeatedLineCollapser {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Write = std::function<void(const std::string&)>;
    RepeatedLineCollapser(Write write, Clock clock, std::chrono::milliseconds every);
    void line(bool error, const std::string& text);
    void flush();

private:
    void write_count();
    Write write_;
    Clock clock_;
    std::chrono::milliseconds every_;
    std::mutex mutex_;
    std::string last_;  // the last line written, with its level's prefix
    std::uint64_t repeats_ = 0;
    std::chrono::steady_clock::time_point written_at_{};
};

inline constexpr std::chrono::seconds kIceRepeatReport{10};

// Installs the process's ICE log sink; call once at start, before any agent runs.
void send_ice_log_to_app_log();
// Writes the count of a run of repeats still open; a call's end does it.
void flush_ice_log();

}  // namespace quoralin::backend

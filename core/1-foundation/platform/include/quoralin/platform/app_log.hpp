#pragma once
// The application log: one line per event, appended both to startup.log (every launch)
// and to logs/launch-<stamp>-<pid>.log (this launch) in the data folder.
#include <filesystem>
#include <string_view>

namespace quoralin::platform {

// Appends one line to both application-log files. Never fails; callable from any thread,
// before Qt exists and during shutdown.
void log_line(std::string_view message);

// Opens `path` for appending (creating it), writes every byte, closes it. Errors are ignored.
void append_log_file(const std::filesystem::path& path, std::string_view bytes);

// The per-launch file inside `logs_folder`, fixed once per process at the first call.
const std::filesystem::path& launch_log_file_name(const std::filesystem::path& logs_folder);

// "%Y-%m-%d %H:%M:%S.mmm pid=N message\n" for the given local time.
std::string format_log_line(std::int64_t epoch_ms, long pid, std::string_view message);

}  // namespace quoralin::platform

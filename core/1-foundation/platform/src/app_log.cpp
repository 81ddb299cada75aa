/*
 * Writes each log message to two files under the data folder: startup.log, whose name is the same
 * for all launches, and a file in logs/ named after this launch. log_line formats the line once
 * and hands the same bytes to append_log_file twice. A folder that cannot be made private or a
 * file that cannot be opened ends that step quietly, and the caller is not told.
 */
#include "quoralin/platform/app_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "quoralin/platform/data_folder.hpp"

namespace quoralin::platform {
namespace fs = std::filesystem;

namespace {

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::tm local_tm(std::int64_t epoch_ms) {
    std::time_t secs = static_cast<std::time_t>(epoch_ms / 1000);
    // For -1 ms the division gives second 0 and the remainder is -1, so this steps back to second
    // -1.
    if (epoch_ms % 1000 < 0) --secs;  // milliseconds truncate towards the earlier second
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    return tm;
}

// Creates a folder with its parents and keeps it private (0700).
bool make_private_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return false;
    ::chmod(folder.c_str(), 0700);
    return fs::is_directory(folder, ec);
}

}  // namespace

std::string format_log_line(std::int64_t epoch_ms, long pid, std::string_view message) {
    std::tm tm = local_tm(epoch_ms);
    // Keeps the fraction within 0..999 before the epoch too: -1 becomes (-1 + 1000) % 1000 = 999,
    // which belongs to the second local_tm stepped back to.
    long millis = static_cast<long>(((epoch_ms % 1000) + 1000) % 1000);
    char stamp[64];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string line(stamp, n);
    char tail[48];
    std::snprintf(tail, sizeof tail, ".%03ld pid=%ld ", millis, pid);
    line += tail;
    line.append(message);
    line += '\n';
    return line;
}

void append_log_file(const fs::path& path, std::string_view bytes) {
    // O_APPEND moves to the current end on each write, so processes that share startup.log do not
    // overwrite one another.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // A log an earlier version left readable by others is made private on its next line.
    ::fchmod(fd, 0600);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // A write may take part of the bytes, so the loop goes on from where it stopped and
        // retries after a signal.
        ssize_t w = ::write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        p += w;
        left -= static_cast<std::size_t>(w);
    }
    ::close(fd);
}

const fs::path& launch_log_file_name(const fs::path& logs_folder) {
    static std::once_flag once;
    static fs::path fixed;
    // The first call fixes the name and later calls ignore logs_folder, so a launch that runs past
    // midnight stays in one file.
    std::call_once(once, [&] {
        std::tm tm = local_tm(now_ms());
        char stamp[32];
        std::size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
        fixed = logs_folder / ("launch-" + std::string(stamp, n) + "-" + std::to_string(::getpid()) + ".log");
    });
    return fixed;
}

void log_line(std::string_view message) {
    auto folder = platform::data_folder_path();
    if (!folder || !make_private_folder(*folder)) return;
    const std::string line = format_log_line(now_ms(), static_cast<long>(::getpid()), message);
    append_log_file(*folder / "startup.log", line);
    const fs::path logs = *folder / "logs";
    if (!make_private_folder(logs)) return;
    append_log_file(launch_log_file_name(logs), line);
}

}  // namespace quoralin::platform

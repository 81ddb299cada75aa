#pragma once
// Runs a real GUI binary offscreen with a private data folder, for start-up and
// end-to-end tests.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quoralin::testing {

// A fresh folder under the system temp folder, removed when the object goes.
class TempFolder {
public:
    explicit TempFolder(const std::string& tag);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
std::vector<std::string> read_lines(const std::filesystem::path& path);

class AppProcess {
public:
    // `local_app_data` becomes LOCALAPPDATA; `extra_env` is added (a null optional unsets).
    AppProcess(std::filesystem::path binary, std::filesystem::path local_app_data,
               std::map<std::string, std::optional<std::string>> extra_env = {});
    ~AppProcess();

    bool start(std::vector<std::string> args = {});
    // Before start: the process's standard error goes to this file.
    void capture_stderr(std::filesystem::path file) { stderr_file_ = std::move(file); }
    // Waits until the data folder's startup.log holds a line ending in `message`.
    bool wait_for_log(const std::string& message, std::chrono::milliseconds timeout);
    // Waits until a line of startup.log contains `text` anywhere.
    bool wait_for_log_containing(const std::string& text, std::chrono::milliseconds timeout);
    // Sends SIGTERM and waits; answers the exit code, or nothing when it did not end in time
    // (the process is then killed) or ended on a signal.
    std::optional<int> terminate(std::chrono::milliseconds timeout);
    std::optional<int> wait(std::chrono::milliseconds timeout);

    std::filesystem::path data_folder() const { return local_app_data_ / "Quoralin"; }
    pid_t pid() const { return pid_; }

private:
    std::filesystem::path binary_;
    std::filesystem::path local_app_data_;
    std::map<std::string, std::optional<std::string>> extra_env_;
    std::optional<std::filesystem::path> stderr_file_;
    pid_t pid_ = -1;
};

// How long a start-up test gives the client to reach its event loop, and the environment of a
// smoke run.
inline constexpr std::chrono::seconds kStartLimit{30};
inline std::map<std::string, std::optional<std::string>> smoke_env() { return {{"QV_SMOKE_TEST", ""}}; }

}  // namespace quoralin::testing

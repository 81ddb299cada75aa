/*
 * Starts a program with a controlled environment, follows its log by polling and collects its exit
 * code, with small file helpers beside it. A test calls start, then the log waits, then wait or
 * terminate. The object owns the child through pid_, which is positive while a child is still to
 * be reaped and -1 once it has been. The destructor kills and reaps whatever is left.
 */
#include "app_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quoralin::testing {
namespace fs = std::filesystem;

// mkdtemp fills in the X characters in place. If it fails, path_ stays empty and the destructor
// removes nothing.
TempFolder::TempFolder(const std::string& tag) {
    std::string pattern = (fs::temp_directory_path() / ("quoralin-" + tag + "-XXXXXX")).string();
    if (char* made = ::mkdtemp(pattern.data())) path_ = made;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
}

// A file that cannot be opened reads as empty, so the log waits below simply go on polling until
// the log appears.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

AppProcess::AppProcess(fs::path binary, fs::path local_app_data,
                       std::map<std::string, std::optional<std::string>> extra_env)
    : binary_(std::move(binary)), local_app_data_(std::move(local_app_data)), extra_env_(std::move(extra_env)) {}

AppProcess::~AppProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Later assignments win: the inherited environment, then the two fixed entries, then extra_env_,
// which can therefore replace even those. An empty string leaves a variable set but empty, while a
// null optional drops it.
bool AppProcess::start(std::vector<std::string> args) {
    std::map<std::string, std::optional<std::string>> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["LOCALAPPDATA"] = local_app_data_.string();
    env["QT_QPA_PLATFORM"] = "offscreen";
    for (auto& [k, v] : extra_env_) env[k] = v;

    std::vector<std::string> env_text;
    for (auto& [k, v] : env)
        if (v) env_text.push_back(k + "=" + *v);
    // envp points into the strings of env_text, so that vector must be complete first: growing it
    // afterwards could move the strings and leave dangling pointers.
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string bin = binary_.string();
    std::vector<char*> argv{bin.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stderr_file_)
        posix_spawn_file_actions_addopen(&actions, 2, stderr_file_->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const bool started = ::posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    return started;
}

bool AppProcess::wait_for_log(const std::string& message, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The leading space makes the message match from a word's start: "ready" fits a line ending in
    // "client ready" but not one ending in "already".
    const std::string tail = " " + message;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& line : read_lines(data_folder() / "startup.log"))
            if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool AppProcess::wait_for_log_containing(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (read_file(data_folder() / "startup.log").find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Polls without blocking and looks for an exit before it looks at the clock, so even a zero
// timeout collects a child that has already ended. With no child it answers nothing at once.
std::optional<int> AppProcess::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
        int status = 0;
        pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            // Once reaped, the pid may be given to another process; -1 keeps the destructor and
            // terminate from signalling that one.
            pid_ = -1;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// A child that ended earlier but was not yet reaped still gives its own exit code, as the signal
// no longer affects it.
std::optional<int> AppProcess::terminate(std::chrono::milliseconds timeout) {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    return wait(timeout);
}

}  // namespace quoralin::testing

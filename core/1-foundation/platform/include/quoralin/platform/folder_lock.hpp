#pragma once
// One client process per data folder: an exclusive lock on a file inside it, held for the life
// of the process. The lock is an open file description (flock), so it goes with the process
// however it ends, and child processes do not inherit it.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "quoralin/common/result.hpp"

namespace quoralin::platform {

inline constexpr const char* kFolderLockFile = "client.lock";

class DataFolderLock {
public:
    struct Busy {
        std::optional<pid_t> holder;  // the pid the holder wrote into the lock file, when readable
    };
    // The lock, or Busy when another process holds it. An error when the lock file cannot be
    // opened or locked for any other reason.
    static Result<std::variant<DataFolderLock, Busy>> acquire(const std::filesystem::path& folder);
    // Whether this process holds the lock of `folder` (compared as canonical paths).
    static bool held(const std::filesystem::path& folder);

    DataFolderLock(DataFolderLock&& other) noexcept;
    DataFolderLock& operator=(DataFolderLock&&) = delete;
    DataFolderLock(const DataFolderLock&) = delete;
    ~DataFolderLock();

    const std::filesystem::path& folder() const { return folder_; }

private:
    DataFolderLock(int fd, std::filesystem::path folder) : fd_(fd), folder_(std::move(folder)) {}
    int fd_ = -1;
    std::filesystem::path folder_;
};

// What a second process on the folder says before it exits: who holds it, and where.
std::string folder_in_use_text(const std::filesystem::path& folder, const DataFolderLock::Busy& busy);

}  // namespace quoralin::platform

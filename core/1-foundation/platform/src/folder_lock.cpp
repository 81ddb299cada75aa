/*
 * Lets one process at a time use a data folder by taking a non-blocking flock on a file inside it.
 * acquire records the canonical folder in a list guarded by a mutex, held looks it up there, and
 * the destructor takes it out again. The pid written into the file serves the busy message and
 * plays no part in the locking.
 */
#include "quoralin/platform/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace quoralin::platform {
namespace fs = std::filesystem;

namespace {

std::mutex& held_mutex() {
    static std::mutex m;
    return m;
}

std::vector<fs::path>& held_folders() {
    static std::vector<fs::path> folders;
    return folders;
}

fs::path canonical_or_same(const fs::path& folder) {
    std::error_code ec;
    // Resolves links and dots so that two spellings of one folder compare equal; on an error the
    // path is used as given.
    auto canonical = fs::weakly_canonical(folder, ec);
    return ec ? folder : canonical;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::optional<pid_t> read_holder(int fd) {
    char buffer[32] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0) return std::nullopt;
    long pid = 0;
    const char* end = buffer + n;
    // Parsing stops at the newline, so "1234\n" gives 1234. A file still empty, or without a
    // positive number at its start, gives no holder.
    auto [ptr, ec] = std::from_chars(buffer, end, pid);
    if (ec != std::errc() || pid <= 0 || ptr == buffer) return std::nullopt;
    return static_cast<pid_t>(pid);
}

}  // namespace

Result<std::variant<DataFolderLock, DataFolderLock::Busy>> DataFolderLock::acquire(const fs::path& folder) {
    const fs::path file = folder / kFolderLockFile;
    // There is no O_TRUNC, since opening happens before the lock is won and would wipe the
    // holder's pid. O_NOFOLLOW makes the open fail when the file is a symbolic link.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail("cannot open " + file.string() + ": " + errno_text(errno));
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved at once, because read_holder and close may change errno.
        const int err = errno;
        if (err == EWOULDBLOCK) {
            Busy busy{read_holder(fd)};
            ::close(fd);
            return busy;
        }
        ::close(fd);
        return fail("cannot lock " + file.string() + ": " + errno_text(err));
    }
    // The holder's pid, for the message a second process shows; the lock itself is what counts.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Done under the lock. Emptying first leaves no digits of a longer pid behind; if this fails
    // the lock still stands.
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    }
    const fs::path canonical = canonical_or_same(folder);
    {
        std::lock_guard lock(held_mutex());
        held_folders().push_back(canonical);
    }
    return DataFolderLock(fd, canonical);
}

bool DataFolderLock::held(const fs::path& folder) {
    const fs::path canonical = canonical_or_same(folder);
    std::lock_guard lock(held_mutex());
    const auto& folders = held_folders();
    return std::find(folders.begin(), folders.end(), canonical) != folders.end();
}

// The source is left with -1, so its destructor neither removes the folder from the list nor
// closes the descriptor.
DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folder_(std::move(other.folder_)) {}

DataFolderLock::~DataFolderLock() {
    if (fd_ < 0) return;
    {
        // The folder leaves the list before the descriptor closes, so held stops reporting it
        // before another process can take the lock.
        std::lock_guard lock(held_mutex());
        auto& folders = held_folders();
        if (auto it = std::find(folders.begin(), folders.end(), folder_); it != folders.end()) folders.erase(it);
    }
    ::close(fd_);  // releases the lock
}

std::string folder_in_use_text(const fs::path& folder, const DataFolderLock::Busy& busy) {
    std::string text = "another Quoralin process";
    if (busy.holder) text += " (pid " + std::to_string(*busy.holder) + ")";
    return text + " is already using the data folder " + folder.string() + "; this one exits";
}

}  // namespace quoralin::platform

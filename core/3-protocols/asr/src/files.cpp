/*
 * File-system helpers for the installer: private folders, advisory locks, files created afresh,
 * whole reads and writes, and digest comparison. They use raw descriptors to control link
 * following, inheritance by child processes and creation modes. Failures come back as false, -1 or
 * an empty optional, leaving the message to the caller.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <quoralin/records/encoding.hpp>
#include <quoralin/primitives/sha256.hpp>

namespace quoralin::asr::files {
namespace fs = std::filesystem;

bool make_private_folders(const fs::path& path) {
    if (path.empty()) return false;
    std::vector<fs::path> missing;
    std::error_code ec;
    // Walks up to the nearest existing ancestor. If only /data exists, /data/a/b collects b, then
    // a, and the loop below creates them in reverse. Folders that already exist keep their mode.
    for (fs::path p = path; !p.empty(); p = p.parent_path()) {
        if (fs::exists(p, ec)) break;
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return false;
    // EEXIST is tolerated above because another process may create the same folder; this rejects a
    // plain file of that name.
    return fs::is_directory(path, ec);
}

// Unlike make_private_folders it fails if the path exists, so success means this call created the
// folder.
bool make_folder_exclusive(const fs::path& path) { return ::mkdir(path.c_str(), 0700) == 0; }

std::optional<FolderLock> FolderLock::take(const fs::path& file, int operation) {
    // flock belongs to this one opening of the file, so two locks within one process exclude each
    // other as well. O_CLOEXEC keeps an executed child from inheriting the descriptor and
    // prolonging the lock.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::nullopt;
    int rc;
    do rc = ::flock(fd, operation);
    while (rc != 0 && errno == EINTR);
    // For try_acquire this also covers a lock held elsewhere, which looks the same as an error.
    if (rc != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return FolderLock(fd);
}

std::optional<FolderLock> FolderLock::acquire(const fs::path& folder) { return take(folder / ".install-lock", LOCK_EX); }

std::optional<FolderLock> FolderLock::acquire_shared(const fs::path& folder, const char* name) {
    return take(folder / name, LOCK_SH);
}

std::optional<FolderLock> FolderLock::try_acquire(const fs::path& folder, const char* name) {
    return take(folder / name, LOCK_EX | LOCK_NB);
}

// The moved-from object keeps -1, so only one destructor closes the descriptor.
FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

int create_new_file(const fs::path& path, unsigned mode) {
    // Removing the old name and demanding a new file means an existing file or link target is
    // never written through, and that mode takes effect, less the umask.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may accept only part of the data, so the loop continues from what was taken.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes, unsigned mode) {
    const int fd = create_new_file(path, mode);
    if (fd < 0) return false;
    const bool written = write_all(fd, bytes);
    return ::close(fd) == 0 && written;
}

std::optional<std::string> read_regular_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string text;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            if (n == 0) {
                // Set only at end of file: a read error yields nothing instead of a partial text,
                // while an empty file yields an empty string.
                out = std::move(text);
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

std::string sha256_hex(std::string_view bytes) { return records::hex_encode(primitives::sha256(as_bytes(bytes))); }

bool digest_matches(std::string_view bytes, std::string_view expected_hex) {
    // Keeps the loop within bounds; an expected digest of any other length matches nothing.
    if (expected_hex.size() != 64) return false;
    const std::string actual = sha256_hex(bytes);
    for (std::size_t i = 0; i < 64; ++i) {
        char c = expected_hex[i];
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (c != actual[i]) return false;
    }
    return true;
}

}  // namespace quoralin::asr::files

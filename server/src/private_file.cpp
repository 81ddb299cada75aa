/*
 * Creates, writes, flushes and reads files that only the server's own user should reach. Failures
 * become std::runtime_error, with the text for errno where a system call failed. File and folder
 * flushes both pass through one replaceable function, so a test sees them in the order they
 * happen. To make a new name durable, a caller writes the file first and then calls sync_folder on
 * its folder.
 */
#include "private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quoralin::server {
namespace fs = std::filesystem;

namespace {
// Reads errno, so callers that clean up first must save it and put it back.
[[noreturn]] void raise(const std::string& what, const fs::path& path) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

int fsync_call(int fd, const fs::path&) { return ::fsync(fd); }
// Atomic because it can be replaced while another thread is flushing.
std::atomic<SyncCall> g_sync{&fsync_call};

// Only an interrupted flush is tried again; any other error goes back to the caller with errno
// set.
int synced(int fd, const fs::path& path) {
    for (;;) {
        const int rc = g_sync.load()(fd, path);
        if (rc == 0 || errno != EINTR) return rc;
    }
}

// The mask drops the file type bits, so a sticky shared folder prints as "1777" and an owner-only
// one as "0700".
std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}
}  // namespace

void ensure_private_dir(const fs::path& dir) {
    if (dir.empty()) return;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // Any group or other bit counts: 0750 & 077 leaves 050, while 0700 leaves 0 and needs no
        // change.
        if ((st.st_mode & 077) == 0) return;
        // Tested before chmod, because making a folder like /tmp owner-only would shut out its
        // other users.
        if (st.st_mode & S_ISVTX)
            throw std::runtime_error("the folder " + dir.string() + " is shared with other users (mode " +
                                     octal_mode(st.st_mode) + "); give the server a folder of its own");
        if (::chmod(dir.c_str(), 0700) != 0) raise("make owner-only the folder", dir);
        return;
    }
    // mkdir makes one level only, so parents come first. The root is its own parent path, which
    // the comparison catches to end the recursion.
    if (dir.has_parent_path() && dir.parent_path() != dir) ensure_private_dir(dir.parent_path());
    // EEXIST is accepted because the folder may have appeared since the stat above.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) raise("create folder", dir);
}

void write_private_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) raise("create file", path);
    std::size_t done = 0;
    // write may take only part of the data. If 6 of 10 bytes go out, the next round starts at
    // offset 6 with 4 left.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // close may overwrite errno, which raise still needs for its message.
            const int saved = errno;
            ::close(fd);
            errno = saved;
            raise("write file", path);
        }
        done += static_cast<std::size_t>(n);
    }
    if (synced(fd, path) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        raise("flush file", path);
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (::close(fd) != 0) raise("write file", path);
}

void sync_folder(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) raise("open folder", dir);
    if (synced(fd, dir) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        raise("flush folder", dir);
    }
    ::close(fd);
}

void set_sync_call(SyncCall call) { g_sync.store(call ? call : &fsync_call); }

std::string read_owner_only_secret(const fs::path& path, std::string_view what) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) raise("cannot open the " + std::string(what), path);
    struct stat st {};
    // Checks the open descriptor rather than the path, so the file examined is the one read even
    // if the path is replaced meanwhile.
    const bool stat_ok = ::fstat(fd, &st) == 0;
    const int saved = errno;
    std::string text;
    if (stat_ok && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0) {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
            if (text.find('\n') != std::string::npos || text.size() > 64 * 1024) break;
        }
    }
    ::close(fd);
    const std::string name = "the " + std::string(what) + " " + path.string();
    if (!stat_ok) {
        errno = saved;
        raise("cannot read the " + std::string(what), path);
    }
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(name + " is not a regular file");
    if (st.st_mode & 077)
        throw std::runtime_error(name + " is open to other users (mode " + octal_mode(st.st_mode) +
                                 "); make it readable by its owner only, e.g. chmod 600 " + path.string());
    // "abc\nxyz" gives "abc"; without a newline, find returns npos and substr keeps the whole
    // text.
    text = text.substr(0, text.find('\n'));
    if (text.empty()) throw std::runtime_error(name + " holds no secret on its first line");
    return text;
}

}  // namespace quoralin::server

#pragma once
// File steps of the installers and the engine run, on POSIX calls so that modes, exclusive
// creation and locks are exact.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quoralin::asr::files {

// Creates every missing folder of the path with mode 0700; folders that exist keep theirs.
// True when the path is a folder afterwards.
bool make_private_folders(const std::filesystem::path& path);

// Creates one new folder (mode 0700); fails when anything of that name exists.
bool make_folder_exclusive(const std::filesystem::path& path);

// An exclusive lock on a file in `folder`, held until destruction; other threads and other
// processes wait for it.
class FolderLock {
public:
    static std::optional<FolderLock> acquire(const std::filesystem::path& folder);
    // The same on a named file in `folder`: shared (waits only for an exclusive holder), or
    // exclusive without waiting (nothing when anyone holds it). The lock goes with the process
    // that holds it, however that process ends.
    static std::optional<FolderLock> acquire_shared(const std::filesystem::path& folder, const char* name);
    static std::optional<FolderLock> try_acquire(const std::filesystem::path& folder, const char* name);
    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&&) = delete;
    ~FolderLock();

private:
    static std::optional<FolderLock> take(const std::filesystem::path& file, int operation);
    explicit FolderLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Creates a new file for writing, replacing whatever had that name (a stale part, a link), so
// the file is ours alone: its descriptor, or -1.
int create_new_file(const std::filesystem::path& path, unsigned mode);
bool write_all(int fd, std::span<const std::uint8_t> bytes);

// Writes a new file as above and closes it; false on any failure.
bool write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, unsigned mode);

// A regular file's whole content; nothing when it is missing, not regular or unreadable.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

// Lower-case hex SHA-256.
std::string sha256_hex(std::string_view bytes);
// Compares with a configured digest in either letter case; a malformed one never matches.
bool digest_matches(std::string_view bytes, std::string_view expected_hex);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace quoralin::asr::files

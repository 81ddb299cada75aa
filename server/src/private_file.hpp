#pragma once
// The server's data folder and the files in it are its own: folders 0700, files 0600 from the
// moment they exist.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quoralin::server {

// Creates the folder (and missing parents) owner-only; an existing one open to others is made
// owner-only, and one shared through the sticky bit (as /tmp is) is refused.
// Throws std::runtime_error on failure.
void ensure_private_dir(const std::filesystem::path& dir);

// The first line of a secret file; `what` names it in errors. A file other users may read or
// change is refused, with the mode it has and how to mend it. Throws std::runtime_error.
std::string read_owner_only_secret(const std::filesystem::path& path, std::string_view what);

// Writes the whole file, created or truncated with mode 0600, and has it on the disk before it
// returns. Throws std::runtime_error on failure.
void write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Puts the folder's entries on the disk: a name created or renamed in it survives a power loss
// once this returns. Throws std::runtime_error on failure.
void sync_folder(const std::filesystem::path& dir);

// The flush both use, fsync by default; a test puts its own in to see what is flushed and in
// which order, or to make it fail. Null restores fsync.
using SyncCall = int (*)(int fd, const std::filesystem::path& path);
void set_sync_call(SyncCall call);

}  // namespace quoralin::server

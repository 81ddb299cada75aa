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

// Writes the whole file, created or truncated with mode 0600. Throws std::runtime_error on failure.
void write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace quoralin::server

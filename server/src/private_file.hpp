#pragma once
// The server's data folder and the files in it are its own: folders 0700, files 0600 from the
// moment they exist.
#include <cstdint>
#include <filesystem>
#include <span>

namespace quoralin::server {

// Creates the folder (and missing parents) owner-only; an existing one is left as it is.
// Throws std::runtime_error on failure.
void ensure_private_dir(const std::filesystem::path& dir);

// Writes the whole file, created or truncated with mode 0600. Throws std::runtime_error on failure.
void write_private_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace quoralin::server

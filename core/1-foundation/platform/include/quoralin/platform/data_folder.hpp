#pragma once
// The per-user data folder that holds the database, the logs and the caches.
#include <filesystem>
#include <optional>

#include "quoralin/common/result.hpp"

namespace quoralin::platform {

// $LOCALAPPDATA/Quoralin when LOCALAPPDATA is set (tests use it), else
// $XDG_DATA_HOME/Quoralin, else ~/.local/share/Quoralin. Never the shared temp folder.
// Answers nothing when none of these can be formed (no HOME).
std::optional<std::filesystem::path> data_folder_path();

// Forms the folder, creates it with its parents, and keeps it private (mode 0700).
Result<std::filesystem::path> ensure_data_folder();
// The same for a folder the caller chose.
Result<std::filesystem::path> ensure_data_folder(const std::filesystem::path& path);

// Everything inside the data folder is this user's alone: folders 0700, files 0600. Made so at
// start for what an earlier version left more open; symbolic links are left as they are and
// not followed. Failures are skipped: a file that cannot be changed is not ours to change.
void keep_data_folder_private(const std::filesystem::path& folder);

// From here on the process creates files and folders for its user alone (umask 077), whatever
// library makes them. The mask it had before is kept for files the user saves elsewhere.
void create_private_files_by_default();
// The permissions a new file of `mode` gets where the user chose to save it: under the mask
// the process started with. Nothing when the process never changed its mask.
std::optional<unsigned> mode_under_user_mask(unsigned mode);

}  // namespace quoralin::platform

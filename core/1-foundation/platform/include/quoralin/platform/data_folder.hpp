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

}  // namespace quoralin::platform

/*
 * Finds the data folder through the environment, creates it and restricts it to its owner.
 * ensure_data_folder sets the mode of the folder itself, while keep_data_folder_private also walks
 * what is already inside. For files created later, create_private_files_by_default narrows the
 * process umask and keeps the earlier one for mode_under_user_mask.
 */
#include "quoralin/platform/data_folder.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <system_error>

namespace quoralin::platform {
namespace fs = std::filesystem;

namespace {

// The mask the process started with, once create_private_files_by_default() replaced it; -1 before.
std::atomic<int> user_mask{-1};

// Owner-only; a program the client installed there (the speech engine) keeps its execute bit.
void restrict_entry(const fs::path& path) {
    struct stat st {};
    // lstat looks at a link itself, so the type test below skips it and its target keeps its mode.
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
    // A 0755 program becomes 0700 and a 0644 file becomes 0600.
    const mode_t wanted = S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR) ? 0700 : 0600;
    if ((st.st_mode & 07777) != wanted) ::chmod(path.c_str(), wanted);
}

}  // namespace

std::optional<fs::path> data_folder_path() {
    if (const char* local = std::getenv("LOCALAPPDATA")) return fs::path(local) / "Quoralin";
    // An empty or relative XDG_DATA_HOME is passed over and HOME decides.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
        return fs::path(xdg) / "Quoralin";
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".local" / "share" / "Quoralin";
    return std::nullopt;
}

Result<fs::path> ensure_data_folder() {
    auto path = data_folder_path();
    if (!path) return fail("no data folder: neither LOCALAPPDATA, XDG_DATA_HOME nor HOME is set");
    return ensure_data_folder(*path);
}

Result<fs::path> ensure_data_folder(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return fail("cannot create data folder " + path.string() + ": " + ec.message());
    // create_directories leaves an existing folder's mode alone, so it is set here either way.
    if (::chmod(path.c_str(), 0700) != 0) {
        std::error_code why(errno, std::generic_category());
        return fail("cannot restrict data folder " + path.string() + ": " + why.message());
    }
    return path;
}

void keep_data_folder_private(const fs::path& folder) {
    restrict_entry(folder);
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        const auto type = it->symlink_status(ec).type();
        if (ec) break;
        if (type == fs::file_type::directory || type == fs::file_type::regular) restrict_entry(it->path());
    }
}

void create_private_files_by_default() {
    const mode_t before = ::umask(077);
    // The swap succeeds on the first call alone; a second call gets 077 back from umask and must
    // not record that as the user's mask.
    int expected = -1;
    user_mask.compare_exchange_strong(expected, static_cast<int>(before));
}

std::optional<unsigned> mode_under_user_mask(unsigned mode) {
    const int mask = user_mask.load();
    if (mask < 0) return std::nullopt;
    // With a mask of 022, 0666 gives 0644.
    return mode & ~static_cast<unsigned>(mask) & 07777u;
}

}  // namespace quoralin::platform

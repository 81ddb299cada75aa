#include "quoralin/platform/data_folder.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

namespace quoralin::platform {
namespace fs = std::filesystem;

std::optional<fs::path> data_folder_path() {
    if (const char* local = std::getenv("LOCALAPPDATA")) return fs::path(local) / "Quoralin";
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
    if (::chmod(path.c_str(), 0700) != 0) {
        std::error_code why(errno, std::generic_category());
        return fail("cannot restrict data folder " + path.string() + ": " + why.message());
    }
    return path;
}

}  // namespace quoralin::platform

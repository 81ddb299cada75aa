#pragma once
#include <string>

#include <quoralin/records/json.hpp>

namespace quoralin::records {

// Answer of GET /windows-update.json. The installer key is exactly "installerUrl".
struct WindowsUpdateManifest {
    std::string version;
    std::string installer_url;
    std::string sha256;
    bool operator==(const WindowsUpdateManifest&) const = default;
};

}  // namespace quoralin::records

#pragma once
// The once-per-start update check: manifest, allow-listed installer URL, size and SHA-256
// checks in memory, then a private staged file. The installer is never started or opened.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quoralin/common/result.hpp>
#include <quoralin/service/target.hpp>

namespace quoralin::client_core::inline service {

inline constexpr std::string_view kCurrentVersion = "0.2.34";
inline constexpr std::uint64_t kMaxInstallerBytes = 314572800;

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;    // pre-release identifiers
    std::vector<std::string> build;  // build metadata identifiers
    std::string text() const;        // canonical form
};
Result<SemVer> parse_semver(std::string_view text);
// SemVer 2.0.0 precedence, then build metadata as the last tie-break (none ranks below some).
int compare_semver(const SemVer& a, const SemVer& b);

struct UpdateCheck {
    ServiceTarget target;
    std::string current_version{kCurrentVersion};
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds request_timeout{180000};
    std::uint64_t max_installer_bytes = kMaxInstallerBytes;
    // Where the updates folder goes; nothing means the data folder could not be formed.
    std::function<std::optional<std::string>()> data_folder;
    std::function<void(std::string_view line)> log;
    // Told the version of an installer once it is staged; the caller words the toast.
    std::function<void(std::string_view version)> notify;
};

// The product's settings: service_origin, the user's data folder, no log or toast hooks.
UpdateCheck default_update_check();

boost::asio::awaitable<Status> run_update_check(const UpdateCheck& check);

}  // namespace quoralin::client_core::inline service

/*
 * Fetches the update manifest, decides whether it offers a newer version, and stages the installer
 * in the updates folder. Control runs through a series of gates: version, URL, digest format,
 * size, then SHA-256, and the first that fails ends the check before anything is written. The
 * verified bytes go to a temporary file that is renamed into place, after which other installers
 * are removed and the hooks are told. The version helpers parse and rank semantic versions and
 * also supply the file name.
 */
#include <quoralin/service/update_check.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <boost/url/parse.hpp>

#include <quoralin/platform/data_folder.hpp>
#include <quoralin/primitives/sha256.hpp>
#include <quoralin/records/encoding.hpp>
#include <quoralin/records/update.hpp>
#include <quoralin/net/async.hpp>

namespace quoralin::client_core::inline service {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotAllowlisted = "update installer URL is not allowlisted";
constexpr const char* kBadDigest = "update SHA-256 is invalid";
constexpr const char* kTooLarge = "update installer exceeds the size limit";
constexpr const char* kMismatch = "update SHA-256 mismatch";

// Keeps empty pieces: "1..2" gives three parts with an empty middle, and empty text gives one
// empty part. The callers rely on this to reject stray dots.
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find(sep, start);
        out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

bool numeric(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
    });
}

std::optional<std::uint64_t> number(std::string_view s) {
    // Nineteen digits always fit in 64 bits, so the length limit keeps stoull from overflowing and
    // throwing. Longer numbers are refused, as are leading zeros such as "01".
    if (!numeric(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
    return std::stoull(std::string(s));
}

int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        const bool an = numeric(a[i]), bn = numeric(b[i]);
        if (an && bn) {
            // Numbers are compared as text, so their length is unlimited. With no leading zeros
            // the longer one is larger: "9" ranks below "10" by size, and "10" below "12" by
            // characters.
            if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
            if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        } else if (an != bn) {
            // A numeric identifier ranks below one with letters or a dash.
            return an ? -1 : 1;
        } else if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    // When the shared identifiers are equal the longer list wins, so "rc" ranks below "rc.1".
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Accepts an https URL on the service's own host, compared without regard to case, whose path has
// the expected start and end. If the origin itself does not parse, no URL is allowed.
Status installer_url_allowed(std::string_view url, std::string_view origin) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return fail("update installer URL: " + parsed.error().message());
    auto service = boost::urls::parse_absolute_uri(origin);
    const std::string path = parsed->path();
    const bool ok = parsed->scheme() == "https" && parsed->has_authority() && !parsed->host().empty() && service &&
                    lower(parsed->host()) == lower(service->host()) && path.starts_with("/downloads/Quoralin-") &&
                    path.ends_with("-windows-x86_64-setup.exe") &&
                    path.size() >= std::string_view("/downloads/Quoralin-windows-x86_64-setup.exe").size();
    if (!ok) return fail(kNotAllowlisted);
    return {};
}

// Writes the whole body to `path` as a private file (0600, never executable, no symlink followed).
Status write_private(const fs::path& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail("write update installer: " + std::string(std::strerror(errno)));
    Status result;
    // The mode given to open applies only to a newly created file, so a leftover one needs its
    // mode set here.
    if (::fchmod(fd, 0600) != 0) result = fail("write update installer: " + std::string(std::strerror(errno)));
    std::size_t done = 0;
    // One write may take just part of the data: if 60 of 100 bytes go out, the next round starts
    // at byte 60 with 40 left. An interrupted call is retried, and a result of zero counts as
    // failure so the loop cannot spin.
    while (result && done < data.size()) {
        const auto n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) result = fail("write update installer: " + std::string(std::strerror(errno)));
        else done += static_cast<std::size_t>(n);
    }
    // Flushed before the caller renames the file, so the final name is not given to data still
    // waiting to be written.
    if (result && ::fsync(fd) != 0) result = fail("write update installer: " + std::string(std::strerror(errno)));
    // The descriptor is closed on failure too, but an earlier error is the one reported.
    if (::close(fd) != 0 && result) result = fail("write update installer: " + std::string(std::strerror(errno)));
    return result;
}

}  // namespace

std::string SemVer::text() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    // Pre-release parts "rc" and "1" with build part "5" turn 1.2.3 into "1.2.3-rc.1+5".
    for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
    for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
    return out;
}

Result<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    std::string_view core = text;
    // The build part must be cut off first because it may contain dashes: in "1.2.3+a-b" the dash
    // does not start a pre-release.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = split(core.substr(plus + 1), '.');
        core = core.substr(0, plus);
        if (!std::all_of(v.build.begin(), v.build.end(), identifier)) return fail("invalid semantic version: " + std::string(text));
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = split(core.substr(dash + 1), '.');
        core = core.substr(0, dash);
        // Numeric pre-release identifiers may not have leading zeros, which compare_identifiers
        // needs for its comparison by length. Build identifiers may have them.
        for (const auto& p : v.pre)
            if (!identifier(p) || (numeric(p) && p.size() > 1 && p[0] == '0'))
                return fail("invalid semantic version: " + std::string(text));
    }
    const auto parts = split(core, '.');
    if (parts.size() != 3) return fail("invalid semantic version: " + std::string(text));
    auto ma = number(parts[0]), mi = number(parts[1]), pa = number(parts[2]);
    if (!ma || !mi || !pa) return fail("invalid semantic version: " + std::string(text));
    v.major = *ma;
    v.minor = *mi;
    v.patch = *pa;
    return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    // The first differing number decides: 1.2.3 ranks below 1.10.0 because 2 is less than 10.
    for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}})
        if (x != y) return x < y ? -1 : 1;
    // A release ranks above its own pre-releases, so 1.0.0 is newer than 1.0.0-rc.1.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    if (int c = compare_identifiers(a.pre, b.pre); c != 0) return c;
    if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
    return compare_identifiers(a.build, b.build);
}

UpdateCheck default_update_check() {
    UpdateCheck check;
    check.target = default_target();
    // The folder is looked up when the check asks for it, not when the settings are made.
    check.data_folder = []() -> std::optional<std::string> {
        auto folder = platform::data_folder_path();
        if (!folder) return std::nullopt;
        return folder->string();
    };
    return check;
}

// Success means either that nothing newer was offered or that an installer was staged; notify
// tells the two apart. The settings are held by reference and must live until the awaited call
// ends.
boost::asio::awaitable<Status> run_update_check(const UpdateCheck& check) {
    auto options = check.target.base;
    options.connect_timeout = check.connect_timeout;
    options.request_timeout = check.request_timeout;
    options.user_agent = "Quoralin/" + check.current_version;
    auto http = net::HttpClient::build(std::move(options));
    if (!http) co_return tl::unexpected(http.error().to_error());

    net::Request manifest_request{"GET", check.target.origin + "/windows-update.json"};
    auto manifest_response = co_await net::async_send(*http, manifest_request);
    if (!manifest_response) co_return tl::unexpected(manifest_response.error().to_error());
    if (manifest_response->status >= 400 && manifest_response->status <= 599)
        co_return tl::unexpected(Error(kind_of_status(manifest_response->status), "HTTP status " + std::to_string(manifest_response->status)).context("update manifest"));
    auto manifest = records::parse<records::WindowsUpdateManifest>(manifest_response->body);
    if (!manifest) co_return tl::unexpected(std::move(manifest.error()).context("decode update manifest"));

    auto current = parse_semver(check.current_version);
    if (!current) co_return tl::unexpected(current.error());
    auto offered = parse_semver(manifest->version);
    if (!offered) co_return tl::unexpected(offered.error());
    // An equal or older version ends the check quietly, so a manifest cannot lead to a downgrade.
    if (compare_semver(*offered, *current) <= 0) co_return Status{};

    if (auto allowed = installer_url_allowed(manifest->installer_url, check.target.origin); !allowed)
        co_return tl::unexpected(allowed.error());
    const auto& digest = manifest->sha256;
    // Checked before the download, so a malformed digest costs no transfer. Upper-case digits are
    // accepted here, which is why the digest is lowered before it is compared with the computed
    // one.
    if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        }))
        co_return tl::unexpected(Error(kBadDigest));

    // Held in memory, capped by the download itself: nothing reaches the disk unverified.
    std::string body;
    // Refers to the body in the coroutine's frame, which stays in place while the download is
    // awaited.
    net::ChunkSink sink = [&body](std::string_view chunk) -> Status {
        body.append(chunk);
        return {};
    };
    // A fragment is never sent over HTTP.
    net::Request installer_request{"GET", manifest->installer_url.substr(0, manifest->installer_url.find('#'))};
    auto installer = co_await net::async_download(*http, installer_request, check.max_installer_bytes, sink);
    if (!installer) {
        // The size limit gets its own message; other transport errors are passed on as they are.
        if (installer.error().kind == net::FailureKind::body_limit) co_return tl::unexpected(Error(kTooLarge));
        co_return tl::unexpected(installer.error().to_error());
    }
    if (installer->status >= 400 && installer->status <= 599)
        co_return tl::unexpected(Error(kind_of_status(installer->status), "HTTP status " + std::to_string(installer->status)).context("update installer"));
    if (body.size() > check.max_installer_bytes) co_return tl::unexpected(Error(kTooLarge));

    const primitives::Digest32 sum = primitives::sha256(
        primitives::ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    if (records::hex_encode(sum) != lower(digest)) co_return tl::unexpected(Error(kMismatch));

    // An unset hook counts the same as a folder that could not be formed.
    auto data = check.data_folder ? check.data_folder() : std::nullopt;
    if (!data) co_return tl::unexpected(Error("LOCALAPPDATA is unavailable"));
    const fs::path updates = fs::path(*data) / "updates";
    std::error_code ec;
    fs::create_directories(updates, ec);
    if (ec) co_return tl::unexpected(Error(ec.message()).context("create updates folder"));
    fs::permissions(updates, fs::perms::owner_all, fs::perm_options::replace, ec);

    // Built from the parsed version, whose identifiers hold only letters, digits and dashes, so no
    // path separator can reach the file names below.
    const std::string version = offered->text();
    const fs::path staged = updates / ("Quoralin-" + version + "-setup.exe");
    // Lies in the same folder as the final file, so the rename does not have to cross file
    // systems. The .tmp ending also keeps it out of the .exe cleanup below.
    const fs::path temporary = updates / (".Quoralin-" + version + "-setup.tmp");
    auto drop_temporary = [&] { std::error_code ignored; fs::remove(temporary, ignored); };
    if (auto written = write_private(temporary, body); !written) {
        drop_temporary();
        co_return tl::unexpected(written.error());
    }
    // The link itself is examined, not its target, so even a dangling link under this name is
    // found and removed.
    if (fs::exists(fs::symlink_status(staged, ec))) {
        fs::remove(staged, ec);
        if (ec) {
            drop_temporary();
            co_return tl::unexpected(Error(ec.message()).context("remove staged installer"));
        }
    }
    fs::rename(temporary, staged, ec);
    if (ec) {
        drop_temporary();
        co_return tl::unexpected(Error(ec.message()).context("stage update installer"));
    }

    // Runs after the rename, so earlier installers go only once the new one is in place. Failing
    // to list the folder or delete a file does not fail the check.
    for (fs::directory_iterator it(updates, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        if (path != staged && path.extension() == ".exe") {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    }
    // Both hooks are optional and run last, when the staged file already has its final name.
    if (check.log) check.log("automatic update " + manifest->version + " staged; installer launch requires user action");
    if (check.notify) check.notify(manifest->version);
    co_return Status{};
}

}  // namespace quoralin::client_core::inline service

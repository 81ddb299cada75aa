// The update check against a local manifest and installer on a scripted TLS server.
#include <quoralin/service/update_check.hpp>

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <sodium.h>

#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quoralin::client_core;
using quoralin::testing::Reply;
using quoralin::testing::run;
using quoralin::testing::SeenRequest;
using quoralin::testing::TempDir;
using quoralin::testing::TestPki;
using quoralin::testing::TlsServer;
namespace fs = std::filesystem;

// Lowercase hex, high half of each byte first: 0xAF gives d[10] and d[15], "af".
std::string sha256_hex(const std::string& data) {
    unsigned char sum[32];
    crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    static const char* d = "0123456789abcdef";
    std::string out;
    for (auto b : sum) out += {d[b >> 4], d[b & 15]};
    return out;
}

// Sorted, because directory order is unspecified and the tests compare whole lists. A folder that
// does not exist gives an empty list, not an error.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// Serves a manifest naming `installer_path` and the installer reply.
struct Site {
    // One patch above the 0.2.34 that the client names in its user agent, so an unchanged site
    // offers an update.
    std::string version = "0.2.35";
    std::string installer = "INSTALLER-BYTES";
    // Must match the body of installer_reply: a test that changes one and still wants the file
    // accepted has to change the other.
    std::string digest = sha256_hex("INSTALLER-BYTES");
    std::string url_override;
    int manifest_status = 200;
    Reply installer_reply{200, {}, "INSTALLER-BYTES"};
    TestPki pki = TestPki::make({"DNS:localhost"});
    std::unique_ptr<TlsServer> server;
    TempDir data;
    std::vector<std::string> log;
    std::vector<std::string> toasts;

    // The handler holds `this` and reads the fields at each request, so fields may still change
    // after start(), but the Site must stay where it is in memory.
    void start() {
        server = std::make_unique<TlsServer>(pki, [this](const SeenRequest& r) {
            if (r.target == "/windows-update.json")
                return Reply{manifest_status, {{"content-type", "application/json"}},
                             R"({"version":")" + version + R"(","installerUrl":")" + url() + R"(","sha256":")" + digest + R"("})"};
            // Any other path gets the installer reply, so a wrongly followed URL would also be
            // answered and show up in the request count.
            return installer_reply;
        });
    }
    // Without an override the URL contains the server's port, so start() must have run first.
    std::string url() const {
        return url_override.empty() ? server->origin() + "/downloads/Quoralin-" + version + "-windows-x86_64-setup.exe"
                                    : url_override;
    }
    // The callbacks write into this Site, so the returned check must not be used after the Site is
    // gone. A smaller limit lets a test cross the size boundary with about a thousand bytes.
    UpdateCheck check(std::uint64_t limit = kMaxInstallerBytes) {
        UpdateCheck c;
        c.target = ServiceTarget{server->origin(), {}};
        c.target.base.ca_file = pki.ca_file.string();
        c.connect_timeout = 2s;
        c.request_timeout = 10s;
        c.max_installer_bytes = limit;
        c.data_folder = [this]() -> std::optional<std::string> { return data.path.string(); };
        c.log = [this](std::string_view l) { log.emplace_back(l); };
        c.notify = [this](std::string_view version) { toasts.emplace_back(version); };
        return c;
    }
    fs::path updates() const { return data.path / "updates"; }
};

TEST(UpdateCheck, AGoodInstallerIsStagedPrivatelyAndOlderOnesTidied) {
    Site site;
    site.version = "0.2.41";
    site.start();
    fs::create_directories(site.updates());
    // One older installer that must go, and two files that must stay: a foreign one and a
    // dot-named temporary one. With the new installer that leaves three, in byte order '.', 'Q',
    // 'n'.
    for (const char* name : {"Quoralin-0.2.40-setup.exe", "notes.txt", ".Quoralin-0.2.39-setup.tmp"})
        std::ofstream(site.updates() / name) << "old";
    auto out = run(run_update_check(site.check()));
    ASSERT_TRUE(out) << out.error().full();
    EXPECT_EQ(listing(site.updates()),
              (std::vector<std::string>{".Quoralin-0.2.39-setup.tmp", "Quoralin-0.2.41-setup.exe", "notes.txt"}));
    const auto staged = site.updates() / "Quoralin-0.2.41-setup.exe";
    std::ifstream in(staged);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "INSTALLER-BYTES");
    struct stat st{};
    ASSERT_EQ(::stat(staged.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "never executable";
    EXPECT_EQ(site.log, std::vector<std::string>{"automatic update 0.2.41 staged; installer launch requires user action"});
    EXPECT_EQ(site.toasts, std::vector<std::string>{"0.2.41"});
    for (const auto& r : site.server->requests()) EXPECT_EQ(r.all("user-agent"), std::vector<std::string>{"Quoralin/0.2.34"});

    // Again: the installer is fetched again and replaces the staged file.
    ASSERT_TRUE(run(run_update_check(site.check())));
    // The server's list keeps growing across checks: a manifest and an installer request each
    // time, 2 + 2 = 4. A file already staged does not save the download.
    EXPECT_EQ(site.server->requests().size(), 4u);
    EXPECT_EQ(listing(site.updates()).size(), 3u);
}

// Measured against 0.2.34: the same version, an older one and its own release candidate are passed
// over. 0.2.35-beta is newer despite being a prerelease, because its patch number is higher, and a
// build suffix on 0.2.34 counts as newer too.
TEST(UpdateCheck, VersionsDecideWhetherToDownload) {
    struct Case {
        const char* version;
        bool staged;
        const char* name;
    } cases[] = {
        {"0.2.34", false, ""},      {"0.2.33", false, ""},        {"0.2.34-rc.1", false, ""},
        {"0.2.35-beta", true, "Quoralin-0.2.35-beta-setup.exe"}, {"0.2.34+build.7", true, "Quoralin-0.2.34+build.7-setup.exe"},
        {"1.0.0", true, "Quoralin-1.0.0-setup.exe"},
    };
    for (const auto& c : cases) {
        Site site;
        site.version = c.version;
        site.start();
        ASSERT_TRUE(run(run_update_check(site.check()))) << c.version;
        if (c.staged) {
            EXPECT_EQ(listing(site.updates()), std::vector<std::string>{c.name});
        } else {
            // A version that is not newer ends the check after the manifest: one request, and not
            // even the updates folder is created.
            EXPECT_FALSE(fs::exists(site.updates())) << c.version;
            EXPECT_EQ(site.server->requests().size(), 1u) << c.version;
            EXPECT_TRUE(site.log.empty() && site.toasts.empty());
        }
    }
    // Three numbers are required, and a leading zero as in "01" is not accepted.
    EXPECT_FALSE(parse_semver("0.2"));
    EXPECT_FALSE(parse_semver("01.2.3"));
    // A numeric identifier ranks below an alphanumeric one, so alpha.1 comes before alpha.beta.
    EXPECT_EQ(compare_semver(parse_semver("1.0.0-alpha.1").value(), parse_semver("1.0.0-alpha.beta").value()), -1);
    // Numeric identifiers compare as numbers: 2 is below 10, where a text comparison would put
    // "10" first.
    EXPECT_EQ(compare_semver(parse_semver("1.0.0-2").value(), parse_semver("1.0.0-10").value()), -1);
}

// Every refusal leaves the disk untouched and shows nothing.
void expect_refused(Site& site, const UpdateCheck& check, const std::string& text) {
    auto out = run(run_update_check(check));
    // Stops before error() is read from a successful result. It leaves only this helper; the
    // calling test carries on.
    ASSERT_FALSE(out) << text;
    EXPECT_EQ(out.error().message(), text);
    EXPECT_FALSE(fs::exists(site.updates())) << text;
    EXPECT_TRUE(site.log.empty() && site.toasts.empty());
}

TEST(UpdateCheck, InstallerUrlsOutsideTheAllowListAreRefused) {
    const std::string path = "/downloads/Quoralin-0.2.35-windows-x86_64-setup.exe";
    // In turn: plain http, another host, a host that merely ends in "localhost", another folder,
    // an .msi name and no host at all.
    for (const std::string& url : {std::string("http://localhost") + path, "https://example.org" + path,
                                  "https://evillocalhost" + path, std::string("https://localhost/other/Quoralin-0.2.35-windows-x86_64-setup.exe"),
                                  std::string("https://localhost/downloads/Quoralin-0.2.35-windows-x86_64-setup.msi"),
                                  std::string("https:///downloads/Quoralin-0.2.35-windows-x86_64-setup.exe")}) {
        Site site;
        site.url_override = url;
        site.start();
        expect_refused(site, site.check(), "update installer URL is not allowlisted");
    }
    for (const std::string suffix : {"?x=1", "#frag"}) {
        Site site;
        site.start();
        // Has to follow start(), since url() needs the port, and the override must still be empty
        // when url() is read. The query or fragment is accepted and does not reach the staged
        // file's name.
        site.url_override = site.url() + suffix;
        auto out = run(run_update_check(site.check()));
        ASSERT_TRUE(out) << suffix << ": " << out.error().full();
        EXPECT_EQ(listing(site.updates()), std::vector<std::string>{"Quoralin-0.2.35-setup.exe"});
    }
}

TEST(UpdateCheck, DigestsAreCheckedBeforeAnythingIsWritten) {
    const std::string good = sha256_hex("INSTALLER-BYTES");
    // Malformed digests: 63 digits, 65 digits, and 64 characters of which the first is not hex.
    // They get a different message from a well-formed digest that does not match.
    for (const std::string& digest : {good.substr(1), good + "0", "g" + good.substr(1)}) {
        Site site;
        site.digest = digest;
        site.start();
        expect_refused(site, site.check(), "update SHA-256 is invalid");
    }
    {
        Site site;
        // Well formed, so it can only fail once compared with the installer's own bytes.
        site.digest = sha256_hex("OTHER");
        site.start();
        expect_refused(site, site.check(), "update SHA-256 mismatch");
    }
    {
        Site site;
        std::string upper = good;
        // Hex digits in upper case must be accepted as well. The cast to unsigned char is needed
        // because toupper is undefined for negative values.
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        site.digest = upper;
        site.start();
        ASSERT_TRUE(run(run_update_check(site.check())));
    }
}

TEST(UpdateCheck, OversizedInstallersAreRefused) {
    {  // declared above the real limit: refused from the header alone
        Site site;
        site.installer_reply.mode = Reply::Mode::declare_only;
        site.installer_reply.declared_length = kMaxInstallerBytes + 1;
        site.start();
        expect_refused(site, site.check(), "update installer exceeds the size limit");
    }
    const std::string big(1001, 'x');
    // 1001 bytes against a limit of 1000. Close-delimited and chunked replies announce no total
    // length, so there the limit has to be applied while the body is read.
    for (auto mode : {Reply::Mode::close_delimited, Reply::Mode::chunked, Reply::Mode::content_length}) {
        Site site;
        site.installer_reply = Reply{200, {}, big, mode};
        // The digest is right for the big body, so size is the only ground for refusal.
        site.digest = sha256_hex(big);
        site.start();
        expect_refused(site, site.check(1000), "update installer exceeds the size limit");
    }
    {  // exactly the limit is allowed
        Site site;
        // The boundary from the other side: 1000 bytes with a limit of 1000 must pass, which
        // catches an off-by-one in the comparison.
        const std::string exact(1000, 'x');
        site.installer_reply = Reply{200, {}, exact, Reply::Mode::close_delimited};
        site.digest = sha256_hex(exact);
        site.start();
        ASSERT_TRUE(run(run_update_check(site.check(1000))));
    }
}

TEST(UpdateCheck, HttpFailuresRedirectsAndNoDataFolderEndTheCheck) {
    for (int status : {404, 500}) {
        Site site;
        site.manifest_status = status;
        site.start();
        EXPECT_FALSE(run(run_update_check(site.check()))) << status;
        EXPECT_FALSE(fs::exists(site.updates()));
        Site other;
        // The body still matches the digest, so the status alone must fail the check.
        other.installer_reply = Reply{status, {}, "INSTALLER-BYTES"};
        other.start();
        EXPECT_FALSE(run(run_update_check(other.check()))) << status;
        EXPECT_FALSE(fs::exists(other.updates()));
    }
    {  // a redirect is not followed: its own body is what gets checked
        Site site;
        // The empty body does not hash to the manifest's digest, hence a mismatch rather than a
        // status error. Two requests are the manifest and the 302; following it would make a
        // third.
        site.installer_reply = Reply{302, {{"location", "/downloads/elsewhere.exe"}}, ""};
        site.start();
        expect_refused(site, site.check(), "update SHA-256 mismatch");
        EXPECT_EQ(site.server->requests().size(), 2u);
    }
    {
        Site site;
        site.start();
        auto check = site.check();
        // Only this copy of the check loses its folder; the site keeps its own, so expect_refused
        // can still look for stray files there.
        check.data_folder = [] { return std::optional<std::string>{}; };
        expect_refused(site, check, "LOCALAPPDATA is unavailable");
    }
}

}  // namespace

/*
 * Builds the surroundings an installer or engine test runs in. A fixture owns a private folder, an
 * HTTPS server and generated model and archive bytes; publishing hashes those bytes into the
 * settings and puts them on the server, so an install started afterwards finds matching digests.
 * Once the engine is installed, tests steer it through a scenario file and read back its log, both
 * kept in the engine's folder.
 */
#include "support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <zip.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include <quoralin/wav/wav.hpp>
#include <quoralin/primitives/sha256.hpp>

namespace quoralin::asr::testing {

namespace qt = quoralin::testing;

TestFolder::TestFolder() {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "test";
    for (auto& c : name)
        if (c == '/') c = '_';
    // Process id and counter keep apart test processes running in parallel and several folders
    // made within one test.
    path_ = fs::path(QUORALIN_ASR_TEST_ROOT) / (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
}

TestFolder::~TestFolder() {
    // Errors go into ec and are dropped, because a throw from a destructor would end the whole
    // test program. The iterator enters a folder only on increment, so access added to it here
    // comes in time for the walk to go inside. Links are passed over since changing permissions
    // follows them and would alter the target.
    std::error_code ec;
    // Folders the tests made unwritable come back first.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Uses lstat, so a link reports its own mode and not its target's. A missing path gives 0, the
// same as a file with no permission bits.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::string random_bytes(std::size_t n) {
    // The fixed seed repeats the same sequence in every process, while successive calls within one
    // process continue it and so get different bytes.
    static std::mt19937_64 rng(42);
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t word = rng();
        // The last word is cut to what remains: for n = 10 the second pass copies 2 bytes.
        std::memcpy(out.data() + i, &word, std::min<std::size_t>(8, n - i));
    }
    return out;
}

std::string sha256_hex(const std::string& bytes) {
    const auto digest = primitives::sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    std::ostringstream out;
    for (auto b : digest) out << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
    return out.str();
}

std::vector<std::uint8_t> tone_wav(std::size_t samples) {
    std::vector<std::int16_t> pcm(samples);
    // A sawtooth from -8000 to 7600 that repeats every 40 samples, 400 times a second at 16000 Hz.
    // The subtraction wraps in size_t for small i, and narrowing to 16 bits brings back the
    // negative value.
    for (std::size_t i = 0; i < samples; ++i) pcm[i] = static_cast<std::int16_t>((i % 40) * 400 - 8000);
    return audio::write_mono16_wav(16000, pcm);
}

ZipBuilder& ZipBuilder::file(const std::string& name, const std::string& bytes, bool stored) {
    items_.push_back({Item::file, name, bytes, stored});
    return *this;
}
ZipBuilder& ZipBuilder::folder(const std::string& name) {
    items_.push_back({Item::folder, name, "", false});
    return *this;
}
ZipBuilder& ZipBuilder::link(const std::string& name, const std::string& target) {
    items_.push_back({Item::link, name, target, true});
    return *this;
}

// Writes the archive to a numbered file in scratch, reads it back and deletes it. The builder is
// left unchanged, so it can be extended and built again.
std::string ZipBuilder::bytes(const fs::path& scratch) const {
    static std::atomic<int> serial{0};
    const fs::path path = scratch / ("archive-" + std::to_string(serial++) + ".zip");
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(z, nullptr);
    if (!z) return {};
    for (const auto& item : items_) {
        if (item.kind == Item::folder) {
            zip_dir_add(z, item.name.c_str(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        // The source borrows the item's bytes (last argument 0), and libzip reads them only in
        // zip_close, so items_ must stay untouched until then.
        zip_source_t* source = zip_source_buffer(z, item.bytes.data(), item.bytes.size(), 0);
        // With the overwrite flag, a file name added twice ends up as one entry holding the later
        // bytes.
        const zip_int64_t index = zip_file_add(z, item.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        EXPECT_GE(index, 0) << item.name;
        if (index < 0) continue;
        const auto at = static_cast<zip_uint64_t>(index);
        zip_set_file_compression(z, at, item.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, item.stored ? 0 : 1);
        // A link is an entry whose content is the target path. What marks it as a link is the Unix
        // file mode, kept in the upper 16 bits of the external attributes.
        if (item.kind == Item::link) zip_file_set_external_attributes(z, at, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
    }
    EXPECT_EQ(zip_close(z), 0);
    std::string out = read_file(path);
    fs::remove(path);
    return out;
}

fs::path standin_engine_binary() { return QUORALIN_ASR_STANDIN_ENGINE; }
fs::path standin_library_binary() { return QUORALIN_ASR_STANDIN_LIBRARY; }

ZipBuilder standin_release() {
    ZipBuilder zip;
    zip.folder("Release/")
        .file("Release/" + standin_library_binary().filename().string(), read_file(standin_library_binary()))
        .file("Release/whisper-cli", read_file(standin_engine_binary()))
        .file("Release/README.md", "not taken");
    return zip;
}

Downloads::Downloads() : pki_(std::make_unique<qt::TestPki>(qt::TestPki::make({"DNS:localhost", "IP:127.0.0.1"}))) {
    // The handler uses mutex_ and replies_. server_ is declared after both, so it is destroyed
    // before them; keep that order.
    server_ = std::make_unique<qt::TlsServer>(*pki_, [this](const qt::SeenRequest& seen) {
        // Waits before taking the lock, so a delayed answer doesn't hold up serve() or other
        // requests.
        if (const int ms = delay_ms_.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        std::lock_guard lock(mutex_);
        auto it = replies_.find(seen.target);
        return it == replies_.end() ? qt::Reply{404, {}, "{}"} : it->second;
    });
}

void Downloads::serve(const std::string& path, qt::Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
}

std::vector<qt::SeenRequest> Downloads::seen() const { return server_->requests(); }

int Downloads::requests(const std::string& path) const {
    int n = 0;
    for (const auto& r : server_->requests()) n += r.target == path;
    return n;
}

Fixture::Fixture() {
    settings.data_folder = folder.path() / "Quoralin";
    settings.model_url = downloads.url("/model");
    settings.engine_archive_url = downloads.url("/engine.zip");
    // The default model is exactly 4096 bytes, the smallest size this window admits.
    settings.model_min_bytes = 4096;
    settings.model_max_bytes = 8192;
    settings.http.ca_file = downloads.pki().ca_file.string();
    settings.http.connect_timeout = std::chrono::milliseconds(5000);
    settings.engine_run_limit = std::chrono::milliseconds(20000);
    archive = standin_release().bytes(folder.path());
}

// Digests are taken from the current bytes, so call this again after changing model or archive;
// otherwise the server and settings keep the earlier ones.
void Fixture::publish() {
    settings.model_sha256 = sha256_hex(model);
    settings.engine_archive_sha256 = sha256_hex(archive);
    downloads.serve("/model", qt::Reply{200, {}, model});
    downloads.serve("/engine.zip", qt::Reply{200, {}, archive});
}

// Replaces the previous scenario. The engine reads it after logging its run, so a logged run may
// not have read it yet.
void Fixture::scenario(const std::string& lines) const { write_file(data() / "asr" / "scenario", lines); }

// Runs come oldest first and add up over the fixture's life; before the first run the list is
// empty.
std::vector<std::string> Fixture::runs() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(data() / "asr" / "runs.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace quoralin::asr::testing

// The data folder across real starts of the client: what a process killed while staging an
// upload left behind, and who may read what the client keeps there.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <quoralin/store/client_store.hpp>
#include <quoralin/store/queues.hpp>

#include "support/app_process.hpp"

extern char** environ;

using namespace std::chrono_literals;
using quoralin::testing::AppProcess;
using quoralin::testing::read_file;
using quoralin::testing::TempFolder;
namespace fs = std::filesystem;
namespace store = quoralin::client_core::store;

namespace {

using quoralin::testing::kStartLimit;
constexpr std::uintmax_t kSourceSize = 256u << 20;

using quoralin::testing::smoke_env;

// The staging child with its standard output on a pipe.
class StagingChild {
public:
    StagingChild(const fs::path& data, const fs::path& source, const char* mode) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string binary = QUORALIN_STAGING_CHILD_BINARY;
        std::vector<std::string> args{binary, data.string(), source.string(), mode};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = ::fdopen(out[0], "r");
    }
    ~StagingChild() {
        kill();
        if (out_) std::fclose(out_);
    }
    StagingChild(const StagingChild&) = delete;
    StagingChild& operator=(const StagingChild&) = delete;

    // The next line the child wrote, without its newline; empty at its end.
    std::string line() {
        char buffer[4096];
        if (!out_ || !std::fgets(buffer, sizeof buffer, out_)) return {};
        std::string text(buffer);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // The exit code; nothing when it ended on a signal.
    std::optional<int> wait() {
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
        pid_ = -1;
        if (!WIFEXITED(status)) return std::nullopt;
        return WEXITSTATUS(status);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::FILE* out_ = nullptr;
};

// Name and size of every file in a folder.
std::map<std::string, std::uintmax_t> files_in(const fs::path& folder) {
    std::map<std::string, std::uintmax_t> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code size_ec;
        const auto size = fs::file_size(it->path(), size_ec);
        found[it->path().filename().string()] = size_ec ? 0 : size;
    }
    return found;
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0xFFFFu;
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Every entry under the folder whose mode is not 0700 (folders) or 0600 (files), as
// "path mode"; the folder itself included.
std::vector<std::string> open_entries(const fs::path& folder) {
    std::vector<std::string> open;
    auto check = [&](const fs::path& p, bool folder_entry) {
        const unsigned mode = mode_of(p);
        if (mode != (folder_entry ? 0700u : 0600u)) {
            char octal[16];
            std::snprintf(octal, sizeof octal, " %04o", mode);
            open.push_back(fs::relative(p, folder.parent_path()).string() + octal);
        }
    };
    check(folder, true);
    for (const auto& e : fs::recursive_directory_iterator(folder)) check(e.path(), e.is_directory());
    return open;
}

class MaskedTo022 {
public:
    MaskedTo022() : before_(::umask(022)) {}
    ~MaskedTo022() { ::umask(before_); }
    MaskedTo022(const MaskedTo022&) = delete;
    MaskedTo022& operator=(const MaskedTo022&) = delete;

private:
    mode_t before_;
};

}  // namespace

// Three staging processes: one killed mid-copy, one killed after its copy but before its
// queue row, one that finished. The next start keeps only the finished one's file.
TEST(StagedUploads, AStartRemovesWhatAKilledStagingLeftAndKeepsAQueuedFile) {
    MaskedTo022 mask;
    TempFolder home("staging");
    const fs::path data = home.path() / "Quoralin";
    fs::create_directories(data);
    const fs::path source = home.path() / "big.bin";
    {
        std::ofstream(source, std::ios::binary).put('x');
        fs::resize_file(source, kSourceSize);
    }
    const fs::path outbox = data / "outbox-media";

    // Killed as soon as the copy has begun; tried again when the copy was already whole.
    bool cut = false;
    for (int attempt = 0; attempt < 5 && !cut; ++attempt) {
        StagingChild child(data, source, "queue");
        ASSERT_GT(child.pid(), 0);
        ASSERT_EQ(child.line().rfind("copying ", 0), 0u);
        const auto until = std::chrono::steady_clock::now() + 20s;
        bool begun = false;
        while (!begun && std::chrono::steady_clock::now() < until) {
            for (const auto& [name, size] : files_in(outbox)) begun |= size > 0;
            if (!begun) std::this_thread::yield();
        }
        child.kill();
        ASSERT_TRUE(begun) << "the copy never began";
        for (const auto& [name, size] : files_in(outbox)) cut |= size < kSourceSize;
    }
    ASSERT_TRUE(cut) << "no run was killed mid-copy";

    {
        StagingChild child(data, source, "copy");
        ASSERT_EQ(child.line().rfind("copying ", 0), 0u);
        ASSERT_EQ(child.line().rfind("staged ", 0), 0u);
        child.kill();
    }
    std::string kept;
    {
        StagingChild child(data, source, "queue");
        ASSERT_EQ(child.line().rfind("copying ", 0), 0u);
        const std::string staged = child.line();
        ASSERT_EQ(staged.rfind("staged ", 0), 0u) << staged;
        EXPECT_EQ(child.line(), "queued");
        EXPECT_EQ(child.wait(), 0);
        kept = fs::path(staged.substr(7)).filename().string();
    }
    ASSERT_GE(files_in(outbox).size(), 3u);

    AppProcess app(QUORALIN_APP_BINARY, home.path(), smoke_env());
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.wait_for_log("entering Qt event loop", kStartLimit));
    EXPECT_EQ(app.terminate(kStartLimit), 0);

    const std::map<std::string, std::uintmax_t> expected{{kept, kSourceSize}};
    EXPECT_EQ(files_in(outbox), expected);
    auto opened = store::open_local_store(data / "client.sqlite3");
    ASSERT_TRUE(opened);
    const auto id = store::Uuid::parse_hyphenated(kept.substr(0, kept.find('.')));
    ASSERT_TRUE(id);
    auto row = store::pending_upload_staged_path(*opened, *id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(fs::path(**row), outbox / kept);
    EXPECT_EQ(mode_of(outbox / kept), 0600u);
    EXPECT_NE(read_file(data / "startup.log").find("staged files without a queue row"), std::string::npos);
    // Made by the staging processes and the client, none of it readable by others.
    EXPECT_EQ(open_entries(data), std::vector<std::string>{});
}

// A data folder an earlier version left readable by others, under a mask of 022: after a start
// every folder in it is 0700 and every file 0600, the database's journals made by a later write
// too.
TEST(PrivateDataFolder, AStartLeavesEveryFolderPrivateAndEveryFileOwnerOnly) {
    MaskedTo022 mask;
    TempFolder home("modes");
    const fs::path data = home.path() / "Quoralin";
    for (const char* folder : {"logs", "media-cache", "outbox-media", "asr/models"})
        fs::create_directories(data / folder);
    fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    write_file(data / "qt.log", "an older line\r\n");
    write_file(data / "logs" / "launch-20260101-000000-1.log", "an older launch\n");
    write_file(data / "media-cache" / "voice-older.wav", "RIFF");
    write_file(data / "asr" / "models" / "ggml-tiny.bin", "model");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((data / "client.sqlite3").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE older(a)", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    ASSERT_EQ(mode_of(data / "client.sqlite3"), 0644u);
    ASSERT_FALSE(open_entries(data).empty());

    AppProcess app(QUORALIN_APP_BINARY, home.path(), smoke_env());
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.wait_for_log("entering Qt event loop", kStartLimit));

    // A write beside the running client brings the write-ahead log and its index.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data / "client.sqlite3").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, "INSERT INTO older VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_TRUE(fs::exists(data / "client.sqlite3-wal"));
    EXPECT_TRUE(fs::exists(data / "client.sqlite3-shm"));
    EXPECT_EQ(open_entries(data), std::vector<std::string>{});
    sqlite3_close(db);

    EXPECT_EQ(app.terminate(kStartLimit), 0);
    EXPECT_EQ(open_entries(data), std::vector<std::string>{});
    EXPECT_NE(read_file(data / "qt.log").find("an older line"), std::string::npos);
}

/*
 * Checks how the data folder's path is picked from the environment and with which permissions the
 * folder is created. The first test only compares computed paths, so nothing is made on disk
 * there; the second creates a real folder below the temporary directory and removes it again. Both
 * change variables through an EnvGuard, which notes the old value before each change.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "quoralin/platform/data_folder.hpp"

namespace fs = std::filesystem;
using quoralin::platform::data_folder_path;
using quoralin::platform::ensure_data_folder;

namespace {
// Sets or clears environment variables for one test and restores them after.
class EnvGuard {
public:
    void set(const char* name, const char* value) {
        remember(name);
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvGuard() {
        for (auto& [name, old] : saved_) {
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    void remember(const char* name) {
        // The text is copied at once because a pointer from getenv may stop being valid when
        // setenv runs. Nullopt records an unset variable, which is different from one set to empty
        // text.
        const char* v = std::getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
}  // namespace

TEST(DataFolder, ChoosesLocalAppDataThenXdgThenHome) {
    EnvGuard env;
    env.set("LOCALAPPDATA", "/tmp/qa-local");
    env.set("XDG_DATA_HOME", "/tmp/qa-xdg");
    env.set("HOME", "/tmp/qa-home");
    EXPECT_EQ(data_folder_path(), fs::path("/tmp/qa-local/Quoralin"));
    env.set("LOCALAPPDATA", nullptr);
    EXPECT_EQ(data_folder_path(), fs::path("/tmp/qa-xdg/Quoralin"));
    // A relative XDG path is passed over, so the choice falls through to HOME.
    env.set("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(data_folder_path(), fs::path("/tmp/qa-home/.local/share/Quoralin"));
    env.set("HOME", nullptr);
    EXPECT_EQ(data_folder_path(), std::nullopt);
}

TEST(DataFolder, CreatedPrivate) {
    EnvGuard env;
    fs::path root = fs::temp_directory_path() / ("qa-df-" + std::to_string(::getpid()));
    fs::remove_all(root);
    // Neither the root nor "nested" exists yet, so missing parents have to be created too.
    env.set("LOCALAPPDATA", (root / "nested").c_str());
    auto made = ensure_data_folder();
    ASSERT_TRUE(made) << made.error().full();
    struct stat st {};
    ASSERT_EQ(::stat(made->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::remove_all(root);
}

// One process per data folder: the second claimant is told who holds the folder, the lock goes
// with its holder, and a program the holder starts does not keep it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <variant>

#include "quoralin/platform/folder_lock.hpp"

extern char** environ;

namespace fs = std::filesystem;
using quoralin::platform::DataFolderLock;

namespace {

// A scratch folder named by process id, so test processes running side by side do not share one.
// Declare it before any lock taken in it: locals go in reverse order, so the lock is released
// before the folder is removed.
struct Folder {
    fs::path path = fs::temp_directory_path() / ("qa-lock-" + std::to_string(::getpid()));
    Folder() {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Folder() { fs::remove_all(path); }
};

// False both for an error and for a Busy answer, so a failed check needs its own message to tell
// them apart.
bool is_lock(const auto& acquired) { return acquired && std::holds_alternative<DataFolderLock>(*acquired); }

TEST(DataFolderLock, ASecondClaimantIsToldWhoHoldsTheFolder) {
    Folder folder;
    EXPECT_FALSE(DataFolderLock::held(folder.path));
    {
        auto first = DataFolderLock::acquire(folder.path);
        // A Busy answer is a value, and error() may be read only when there is none.
        ASSERT_TRUE(is_lock(first)) << (first ? "busy" : first.error().full());
        // The same folder spelled with a trailing dot still counts as held.
        EXPECT_TRUE(DataFolderLock::held(folder.path / "." ));
        EXPECT_FALSE(DataFolderLock::held(folder.path / "other"));

        auto second = DataFolderLock::acquire(folder.path);
        // Being refused is an ordinary result holding Busy, not an error; here the holder is this
        // very process.
        ASSERT_TRUE(second);
        ASSERT_TRUE(std::holds_alternative<DataFolderLock::Busy>(*second));
        const auto& busy = std::get<DataFolderLock::Busy>(*second);
        EXPECT_EQ(busy.holder, ::getpid());
        EXPECT_EQ(quoralin::platform::folder_in_use_text(folder.path, busy),
                  "another Quoralin process (pid " + std::to_string(::getpid()) +
                      ") is already using the data folder " + folder.path.string() + "; this one exits");
        EXPECT_TRUE(DataFolderLock::held(folder.path));  // the refused claim changed nothing
    }
    EXPECT_FALSE(DataFolderLock::held(folder.path));
    EXPECT_TRUE(is_lock(DataFolderLock::acquire(folder.path)));  // released with its holder
}

TEST(DataFolderLock, AProgramTheHolderStartsDoesNotKeepTheLock) {
    Folder folder;
    pid_t child = -1;
    {
        auto lock = DataFolderLock::acquire(folder.path);
        ASSERT_TRUE(is_lock(lock));
        // The sleep outlasts the lock's scope, so the child is still running when the folder is
        // claimed again.
        const char* argv[] = {"/bin/sleep", "30", nullptr};
        ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    }
    // Claim before killing the child: once it is dead, success would no longer show that it kept
    // nothing.
    auto again = DataFolderLock::acquire(folder.path);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(is_lock(again));
}

TEST(DataFolderLock, AFolderThatCannotHoldTheFileIsAnError) {
    auto missing = DataFolderLock::acquire("/nonexistent/quoralin-folder");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("cannot open /nonexistent/quoralin-folder/client.lock"), std::string::npos);
}

}  // namespace

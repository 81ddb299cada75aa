#pragma once
// One QCoreApplication per test binary, created on first use on the main thread, with the
// data folder (and so the application log) in a private temporary folder.
#include <QCoreApplication>
#include <QDeadlineTimer>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <string>

namespace quoralin::testing {

inline QCoreApplication& qt_test_app() {
    static int argc = 1;
    static char name[] = "backend_tests";
    static char* argv[] = {name, nullptr};
    static std::string folder;
    static QCoreApplication* app = [] {
        folder = (std::filesystem::temp_directory_path() / "quoralin-backend-XXXXXX").string();
        if (::mkdtemp(folder.data()) != nullptr) {
            ::setenv("LOCALAPPDATA", folder.c_str(), 1);
            // The application outlives every test, so its folder goes when the binary ends.
            std::atexit([] {
                std::error_code ignored;
                std::filesystem::remove_all(folder, ignored);
            });
        }
        return new QCoreApplication(argc, argv);
    }();
    return *app;
}

// Points the data folder below a regular file for as long as it lives, so a ChatBackend built
// meanwhile has no store.
class NoStoreDataFolder {
public:
    NoStoreDataFolder() {
        qt_test_app();
        if (const char* old = std::getenv("LOCALAPPDATA")) previous_ = old;
        std::string folder = (std::filesystem::temp_directory_path() / "quoralin-nostore-XXXXXX").string();
        if (::mkdtemp(folder.data()) != nullptr) {
            root_ = folder;
            const auto blocker = root_ / "not-a-folder";
            std::FILE* f = std::fopen(blocker.c_str(), "w");
            if (f) std::fclose(f);
            ::setenv("LOCALAPPDATA", blocker.c_str(), 1);
        }
    }
    ~NoStoreDataFolder() {
        if (previous_) ::setenv("LOCALAPPDATA", previous_->c_str(), 1);
        else ::unsetenv("LOCALAPPDATA");
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }
    NoStoreDataFolder(const NoStoreDataFolder&) = delete;
    NoStoreDataFolder& operator=(const NoStoreDataFolder&) = delete;

private:
    std::filesystem::path root_;
    std::optional<std::string> previous_;
};

// Runs posted events until `done()` holds or the short deadline passes.
template <typename Done>
bool process_events_until(Done done, int timeout_ms = 5000) {
    QDeadlineTimer deadline(timeout_ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

}  // namespace quoralin::testing

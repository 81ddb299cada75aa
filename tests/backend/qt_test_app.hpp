#pragma once
// One QCoreApplication per test binary, created on first use on the main thread, with the
// data folder (and so the application log) in a private temporary folder.
#include <QCoreApplication>
#include <QDeadlineTimer>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quoralin::testing {

inline QCoreApplication& qt_test_app() {
    static int argc = 1;
    static char name[] = "backend_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = [] {
        std::string folder = (std::filesystem::temp_directory_path() / "quoralin-backend-XXXXXX").string();
        if (::mkdtemp(folder.data()) != nullptr) ::setenv("LOCALAPPDATA", folder.c_str(), 1);
        return new QCoreApplication(argc, argv);
    }();
    return *app;
}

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

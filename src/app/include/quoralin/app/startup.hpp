#pragma once
#include <QUrl>

namespace quoralin::app {

inline const char* const kMainQmlUrl = "qrc:/qt/qml/Quoralin/Orvik/qml/Main.qml";

// Another process already uses the data folder: this one said so and ended before opening anything.
inline constexpr int kFolderInUseExitCode = 3;

// The whole life of the GUI process: hooks, the data folder's lock, Qt application, QML engine,
// the root view, the update check, the event loop and the teardown. Returns the process exit code.
int run_app(int argc, char** argv, const QUrl& root = QUrl(QString::fromLatin1(kMainQmlUrl)));

// Ends the process with `code` after run_app has returned: by the normal exit once the backend's
// threads have all ended, else at once, without the static destructors and library unloading
// that a thread still inside TLS or the sound server would crash on. The store needs neither: a
// write cut off is rolled back and its claim is taken back at the next start.
[[noreturn]] void end_process(int code);

}  // namespace quoralin::app

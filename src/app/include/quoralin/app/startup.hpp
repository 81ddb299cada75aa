#pragma once
#include <QUrl>

namespace quoralin::app {

inline const char* const kMainQmlUrl = "qrc:/qt/qml/Quoralin/Orvik/qml/Main.qml";

// Another process already uses the data folder: this one said so and ended before opening anything.
inline constexpr int kFolderInUseExitCode = 3;

// The whole life of the GUI process: hooks, the data folder's lock, Qt application, QML engine,
// the root view, the update check, the event loop and the teardown. Returns the process exit code.
int run_app(int argc, char** argv, const QUrl& root = QUrl(QString::fromLatin1(kMainQmlUrl)));

}  // namespace quoralin::app

// quoralin-empty-window LOG [basic]: the start-up benchmark's baseline, a minimal Qt Quick program
// of one empty window the client's size (with "basic", an empty ApplicationWindow of the Basic
// controls style, the kind of window the client is); logs its frames to LOG (frame_log.hpp).
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include "frame_log.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const QString log = QString::fromLocal8Bit(argv[1]);
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    const bool basic = argc > 2 && qstrcmp(argv[2], "basic") == 0;
    engine.loadData(basic ? "import QtQuick\nimport QtQuick.Controls.Basic\n"
                            "ApplicationWindow { visible: true; width: 1180; height: 760; color: \"#17212B\" }"
                          : "import QtQuick\nWindow { visible: true; width: 1180; height: 760; color: \"#17212B\" }");
    if (engine.rootObjects().isEmpty()) return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (!window) return 1;
    log_frames(window, log);
    return app.exec();
}

// quoralin-empty-window LOG [basic]: the start-up benchmark's baseline, a minimal Qt Quick program
// of one empty window the client's size (with "basic", an empty ApplicationWindow of the Basic
// controls style, the kind of window the client is); appends "first frame shown" to LOG once its
// first frame is on screen and "frame shown" for every later one, as the client logs its own.
#include <QDateTime>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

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
    int frames = 0;
    // Every frame, as the client logs its own for the benchmark: the first one, then any later
    // one. Queued: the frame may be swapped on the render thread.
    QObject::connect(
        window, &QQuickWindow::frameSwapped, &app,
        [&frames, log] {
            if (frames >= 5000) return;
            QFile f(log);
            if (!f.open(QIODevice::Append)) return;
            const QString line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) +
                                 QStringLiteral(" pid=%1 ").arg(QCoreApplication::applicationPid()) +
                                 (frames++ == 0 ? QStringLiteral("first frame shown\n") : QStringLiteral("frame shown\n"));
            f.write(line.toUtf8());
        },
        Qt::QueuedConnection);
    return app.exec();
}

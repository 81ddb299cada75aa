// quoralin-empty-window LOG: the start-up benchmark's baseline, a minimal Qt Quick program of
// one empty window the client's size; appends "first frame shown" to LOG once its first frame
// is on screen, as the client logs its own.
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const QString log = QString::fromLocal8Bit(argv[1]);
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData("import QtQuick\nWindow { visible: true; width: 1180; height: 760; color: \"#17212B\" }");
    if (engine.rootObjects().isEmpty()) return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (!window) return 1;
    bool logged = false;
    // Queued: the frame may be swapped on the render thread.
    QObject::connect(
        window, &QQuickWindow::frameSwapped, &app,
        [&logged, log] {
            if (logged) return;
            logged = true;
            QFile f(log);
            if (f.open(QIODevice::Append)) f.write("first frame shown\n");
        },
        Qt::QueuedConnection);
    return app.exec();
}

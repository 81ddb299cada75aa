// quoralin-activation-window LOG: the start-up benchmark's baseline for the activation screen, a
// plain Qt Quick program (no client code) whose window draws what that screen draws, its QML
// compiled ahead as the client's is (activation_window/Main.qml); logs its frames to LOG.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include "frame_log.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const QString log = QString::fromLocal8Bit(argv[1]);
    qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/QuoralinBench/Activation/Main.qml")));
    if (engine.rootObjects().isEmpty()) return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (!window) return 1;
    log_frames(window, log);
    return app.exec();
}

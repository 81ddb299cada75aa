// Opens one QML file (or the app's main view) in a window, with the Quoralin.Orvik module
// linked in; used for screenshots of single views.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QUrl>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>

Q_IMPORT_QML_PLUGIN(Quoralin_Orvik_plugin)

int main(int argc, char** argv) {
    qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: quoralin-qmlview FILE.qml\n");
        return 2;
    }
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.addImportPath(QStringLiteral(QUORALIN_QML_PLUGIN_DIR));
    engine.load(QUrl::fromUserInput(QString::fromLocal8Bit(argv[1]), QStringLiteral(".")));
    if (engine.rootObjects().isEmpty()) return 1;
    return QGuiApplication::exec();
}

// Qt Quick Test runner: the Quoralin.Orvik module is linked in, and the test-only
// module Quoralin.Testing brings FakeChatBackend.
#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

Q_IMPORT_QML_PLUGIN(Quoralin_Orvik_plugin)
Q_IMPORT_QML_PLUGIN(Quoralin_TestingPlugin)

class Setup : public QObject {
    Q_OBJECT
public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        // The modules built as plugins of their own (the video view).
        engine->addImportPath(QStringLiteral(QUORALIN_QML_PLUGIN_DIR));
    }
};

QUICK_TEST_MAIN_WITH_SETUP(quoralin_qml, Setup)

#include "qml_test_main.moc"

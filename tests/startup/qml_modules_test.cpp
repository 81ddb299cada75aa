// Every QML module the window imports is installed, and so is every module the style's file
// dialog pulls in when it first opens: a missing one otherwise shows only when a user clicks.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QSet>

#include "offscreen_app.hpp"

namespace {

QGuiApplication& app() { return quoralin::testing::offscreen_app(); }

// The modules the window's own files import (our own compiled-in module aside).
QStringList window_imports() {
    static const QRegularExpression import_line(QStringLiteral(R"(^import\s+([A-Za-z][\w.]*))"),
                                                QRegularExpression::MultilineOption);
    QSet<QString> modules;
    QDirIterator it(QStringLiteral(QUORALIN_QML_SOURCE_DIR), {QStringLiteral("*.qml")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QString text = QString::fromUtf8(f.readAll());
        for (auto m = import_line.globalMatch(text); m.hasNext();) {
            const QString module = m.next().captured(1);
            if (!module.startsWith(QStringLiteral("Quoralin."))) modules.insert(module);
        }
    }
    QStringList out(modules.begin(), modules.end());
    out.sort();
    return out;
}

QString errors_of(QQmlComponent& component) {
    while (component.isLoading()) QCoreApplication::processEvents();
    return component.isError() ? component.errorString() : QString();
}

QString import_errors(QQmlEngine& engine, const QString& module) {
    QQmlComponent component(&engine);
    component.setData(("import " + module + "\nimport QtQml\nQtObject {}\n").toUtf8(),
                      QUrl(QStringLiteral("file:///quoralin-module-check.qml")));
    return errors_of(component);
}

}  // namespace

TEST(QmlModules, EveryModuleTheWindowImportsIsInstalled) {
    app();
    QQmlEngine engine;
    const QStringList modules = window_imports();
    ASSERT_FALSE(modules.isEmpty());
    for (const QString& module : modules) EXPECT_EQ(import_errors(engine, module).toStdString(), "") << module.toStdString();
}

TEST(QmlModules, TheCheckReportsAModuleThatIsNotInstalled) {
    app();
    QQmlEngine engine;
    EXPECT_TRUE(import_errors(engine, QStringLiteral("Quoralin.NoSuchModule")).contains("is not installed"));
}

// The non-native file dialog compiles its own file on first open, with imports of its own.
TEST(QmlModules, TheFileDialogCompilesWithEveryImportItNeeds) {
    app();
    QQmlEngine engine;
    QString file;
    for (const QString& path : engine.importPathList()) {
        const QString candidate = path + "/QtQuick/Dialogs/quickimpl/qml/FileDialog.qml";
        if (QFileInfo::exists(candidate)) file = candidate;
    }
    ASSERT_FALSE(file.isEmpty()) << "the Quick Dialogs implementation is not installed";
    QQmlComponent component(&engine, QUrl::fromLocalFile(file));
    EXPECT_EQ(errors_of(component).toStdString(), "");
}

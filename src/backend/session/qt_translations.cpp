/*
 * Switches Qt's own texts and the default locale to the chosen language: the old translator goes
 * out before the new one is loaded, and the QML engine is asked to re-evaluate its translations
 * last.
 */
#include "quoralin/backend/qt_translations.hpp"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QQmlEngine>
#include <QTranslator>
#include <memory>

namespace quoralin::backend {

void apply_qt_language(const QString& language, QObject* context) {
    static QString applied;
    static std::unique_ptr<QTranslator> translator;
    auto* app = QCoreApplication::instance();
    // Repeating the language does nothing, not even after a failed load, because applied is set
    // before loading.
    if (!app || language == applied) return;
    applied = language;
    if (translator) QCoreApplication::removeTranslator(translator.get());
    translator.reset();
    const QLocale locale(language == QStringLiteral("en") ? QLocale::English : QLocale::Russian,
                         language == QStringLiteral("en") ? QLocale::UnitedStates : QLocale::Russia);
    QLocale::setDefault(locale);
    // Qt's source texts are English already, so "en" needs no catalogue.
    if (language != QStringLiteral("en")) {
        // "qt" names the catalogue that pulls in qtbase's, qtdeclarative's and the others'.
        auto loaded = std::make_unique<QTranslator>();
        if (loaded->load(locale, QStringLiteral("qt"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
            QCoreApplication::installTranslator(loaded.get()))
            translator = std::move(loaded);
    }
    if (context)
        if (QQmlEngine* engine = qmlEngine(context)) engine->retranslate();
}

}  // namespace quoralin::backend

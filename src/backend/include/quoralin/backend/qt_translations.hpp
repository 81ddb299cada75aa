#pragma once
// Qt's own texts (the stock dialogs' buttons, dates and sizes) in the window's language.
#include <QString>

class QObject;

namespace quoralin::backend {

// Loads Qt's catalogues for `language` ("ru" or "en") into the application and sets the
// default locale to match; QML built from then on reads them, and `context`'s engine, when it
// has one, retranslates what it shows. Loaded once per change of language, for the process.
void apply_qt_language(const QString& language, QObject* context);

}  // namespace quoralin::backend

#pragma once
#include <QtGlobal>

class QString;

namespace quoralin::app {

// Installed process-wide: every Qt and QML message goes to qt.log in the data folder
// ("<ISO time with ms> <LEVEL> <file or qt>:<line> <message>") and to standard error.
void qt_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message);

// The level word of one Qt message type.
const char* qt_level_word(QtMsgType type);

}  // namespace quoralin::app

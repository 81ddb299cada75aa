#pragma once
#include <QtGlobal>

#include <QString>

namespace quoralin::app {

// Installed process-wide: every Qt and QML message goes to qt.log in the data folder
// ("<ISO time with ms> <LEVEL> <file or qt>:<line> <message>") and to standard error, with
// web and mail addresses left out (without_web_links).
void qt_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message);

// The message with every web or mail address in it replaced by "<link>".
QString without_web_links(const QString& message);

// The level word of one Qt message type.
const char* qt_level_word(QtMsgType type);

}  // namespace quoralin::app

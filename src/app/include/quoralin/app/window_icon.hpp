#pragma once
#include <QIcon>
#include <QString>

namespace quoralin::app {

// The icon in the PNG file at `path`, read by Qt's built-in PNG reader alone; null when the file
// cannot be read. Left to find a reader itself, QImageReader loads and sets up every image-format
// plugin there is to ask each whether it reads PNG, and the first frame waits for that.
QIcon png_icon(const QString& path);

}  // namespace quoralin::app

/*
 * Decodes a PNG into an icon holding one pixmap; QPixmap needs the QGuiApplication to exist before
 * the call.
 */
#include "quoralin/app/window_icon.hpp"

#include <QImage>
#include <QImageReader>
#include <QPixmap>

namespace quoralin::app {

QIcon png_icon(const QString& path) {
    QImageReader reader(path, "png");
    reader.setAutoDetectImageFormat(false);
    const QImage image = reader.read();
    if (image.isNull()) return {};
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(image));
    return icon;
}

}  // namespace quoralin::app

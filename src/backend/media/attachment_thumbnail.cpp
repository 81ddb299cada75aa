#include "quoralin/backend/attachment_thumbnail.hpp"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QTransform>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <libffmpegthumbnailer/videothumbnailerc.h>
#include <quoralin/lazy_library/lazy_library.hpp>
#include <quoralin/platform/app_log.hpp>

namespace quoralin::backend {
namespace {

constexpr int kBox = 640;
constexpr int kJpegQuality = 82;
constexpr qsizetype kMaxJpegBytes = 98304;
constexpr int kAllocationLimitMiB = 512;
constexpr qint64 kMaxVideoFramePixels = 4194304;
// The preview is one JPEG for every reader: transparent areas take the incoming bubble's colour
// of the window's default (dark) look, so a transparent picture reads as one there.
constexpr QRgb kBubbleColour = 0xFF202B36;

// Only these three decoders are ever used, whatever else the Qt plugins could read.
QByteArray format_from_signature(const QByteArray& head) {
    if (head.startsWith("\x89PNG\r\n\x1a\n")) return "png";
    if (head.startsWith("\xFF\xD8\xFF")) return "jpeg";
    if (head.size() >= 12 && head.startsWith("RIFF") && head.mid(8, 4) == "WEBP") return "webp";
    return {};
}

QByteArray format_from_extension(const QString& path) {
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == u"png") return "png";
    if (suffix == u"jpg" || suffix == u"jpeg") return "jpeg";
    if (suffix == u"webp") return "webp";
    return {};
}

// The size an image of `size` takes in the 640×640 box: enlarged or reduced, at least 1×1.
QSize fitted(const QSize& size) {
    const double ratio = std::min(double(kBox) / size.width(), double(kBox) / size.height());
    return {std::max(1, int(std::lround(size.width() * ratio))), std::max(1, int(std::lround(size.height() * ratio)))};
}

QImage read_picture(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QByteArray format = format_from_signature(file.peek(16));
    if (format.isEmpty()) format = format_from_extension(path);
    if (format.isEmpty()) return {};
    QImageReader reader(&file, format);
    reader.setAutoDetectImageFormat(false);  // never fall back to another plugin
    reader.setAllocationLimit(kAllocationLimitMiB);  // of the decoded buffer, refused before decoding
    // Decoded as stored (the JPEG reduction works in that orientation); turned upright below.
    reader.setAutoTransform(false);
    if (format == "jpeg") {
        // The JPEG decoder reduces while it decodes, several times faster than reducing after,
        // so the full buffer is never made; the limit still holds for what it would have been.
        const QSize full = reader.size();
        if (full.isValid()) {
            const int bytes_per_pixel = reader.imageFormat() == QImage::Format_Grayscale8 ? 1 : 4;
            if (qint64(full.width()) * full.height() * bytes_per_pixel > qint64(kAllocationLimitMiB) * 1024 * 1024)
                return {};
            const QSize target = fitted(full);
            if (target.width() < full.width() || target.height() < full.height()) reader.setScaledSize(target);
        }
    }
    const QImageIOHandler::Transformations orientation = reader.transformation();
    QImage image = reader.read();
    if (image.isNull()) return image;
    // The orientation the file asks for (EXIF), applied as Qt's own reading would: mirror, then
    // a quarter turn clockwise. The preview's size, and the ratio taken from it, follow.
    const bool mirror = orientation.testFlag(QImageIOHandler::TransformationMirror);
    const bool flip = orientation.testFlag(QImageIOHandler::TransformationFlip);
    if (mirror || flip) image = image.mirrored(mirror, flip);
    if (orientation.testFlag(QImageIOHandler::TransformationRotate90)) image = image.transformed(QTransform().rotate(90));
    return image;
}

// The video decoders pull in over a hundred shared libraries: loaded with the first video
// preview, not at every start of the process. Once loaded the library stays for the process.
#define QUORALIN_THUMBNAILER_FUNCTIONS(X)                          \
    X(thumbnailer, video_thumbnailer_create)                       \
    X(thumbnailer, video_thumbnailer_destroy)                      \
    X(thumbnailer, video_thumbnailer_create_image_data)            \
    X(thumbnailer, video_thumbnailer_destroy_image_data)           \
    X(thumbnailer, video_thumbnailer_set_size)                     \
    X(thumbnailer, video_thumbnailer_generate_thumbnail_to_buffer)

struct ThumbnailerApi {
    QUORALIN_THUMBNAILER_FUNCTIONS(QUORALIN_LAZY_FIELD)
};

Result<ThumbnailerApi> resolve() {
    static LazyLibrary thumbnailer(QUORALIN_THUMBNAILER_SONAME);
    ThumbnailerApi table;
    QUORALIN_THUMBNAILER_FUNCTIONS(QUORALIN_LAZY_BIND_TABLE)
    return table;
}

const ThumbnailerApi* thumbnailer() {
    static const ThumbnailerApi* const api = [] {
        const auto& resolved = resolved_once<&resolve>();
        if (!resolved) platform::log_line("video previews unavailable: " + resolved.error().full());
        return resolved ? &*resolved : nullptr;
    }();
    return api;
}

QImage read_video_frame(const QString& path) {
    const ThumbnailerApi* api = thumbnailer();
    if (!api) return {};
    auto thumbnailer = std::unique_ptr<video_thumbnailer, decltype(api->video_thumbnailer_destroy)>(
        api->video_thumbnailer_create(), api->video_thumbnailer_destroy);
    auto frame = std::unique_ptr<image_data, decltype(api->video_thumbnailer_destroy_image_data)>(
        api->video_thumbnailer_create_image_data(), api->video_thumbnailer_destroy_image_data);
    if (!thumbnailer || !frame) return {};
    thumbnailer->thumbnail_image_type = Rgb;
    thumbnailer->prefer_embedded_metadata = 0;  // a frame, never cover art
    thumbnailer->overlay_film_strip = 0;
    api->video_thumbnailer_set_size(thumbnailer.get(), kBox, kBox);
    const QByteArray local = QFile::encodeName(path);
    try {
        if (api->video_thumbnailer_generate_thumbnail_to_buffer(thumbnailer.get(), local.constData(), frame.get()) != 0)
            return {};
    } catch (...) {
        return {};
    }
    const qint64 w = frame->image_data_width, h = frame->image_data_height;
    if (!frame->image_data_ptr || w <= 0 || h <= 0 || w * h > kMaxVideoFramePixels) return {};
    if (frame->image_data_size != w * h * 3) return {};
    // Copied out: the buffer belongs to the frame object.
    return QImage(frame->image_data_ptr, int(w), int(h), int(w * 3), QImage::Format_RGB888).copy();
}

std::optional<PreparedThumbnail> encode_preview(QImage image) {
    if (image.isNull()) return std::nullopt;
    // JPEG holds no alpha: a see-through area is blended onto the bubble's colour rather than
    // showing whatever colour is stored under it (black, mostly).
    if (image.hasAlphaChannel()) {
        QImage flat(image.size(), QImage::Format_RGB32);
        if (flat.isNull()) return std::nullopt;
        flat.fill(kBubbleColour);
        QPainter painter(&flat);
        painter.drawImage(0, 0, image);
        painter.end();
        image = std::move(flat);
    } else {
        image = image.convertToFormat(QImage::Format_RGB32);
    }
    if (image.isNull()) return std::nullopt;
    // Smooth scaling averages the covered pixels when reducing and interpolates when enlarging.
    const QSize target = fitted(image.size());
    if (target != image.size()) image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    if (!buffer.open(QIODevice::WriteOnly)) return std::nullopt;
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(kJpegQuality);
    if (!writer.write(image)) return std::nullopt;
    if (jpeg.size() > kMaxJpegBytes) return std::nullopt;  // no second try at a lower quality
    return PreparedThumbnail{"image/jpeg", jpeg.toBase64(QByteArray::OmitTrailingEquals).toStdString()};
}

}  // namespace

std::optional<PreparedThumbnail> make_attachment_thumbnail(const std::string& path, const std::string& mime) {
    const QString local = QString::fromStdString(path);
    if (mime.starts_with("image/")) return encode_preview(read_picture(local));
    if (mime.starts_with("video/")) return encode_preview(read_video_frame(local));
    return std::nullopt;
}

}  // namespace quoralin::backend

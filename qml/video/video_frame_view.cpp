#include "video_frame_view.hpp"

#include <QPainter>
#include <QVideoFrame>

namespace quoralin::qml {

namespace {

// Where a frame of `frame` size is drawn inside `bounds`: as large as fits, centred.
QRectF fitted(QSizeF frame, const QRectF& bounds) {
    if (frame.isEmpty() || bounds.isEmpty()) return {};
    const QSizeF size = frame.scaled(bounds.size(), Qt::KeepAspectRatio);
    return {bounds.x() + (bounds.width() - size.width()) / 2, bounds.y() + (bounds.height() - size.height()) / 2,
            size.width(), size.height()};
}

}  // namespace

VideoFrameView::VideoFrameView(QQuickItem* parent) : QQuickPaintedItem(parent) {
    // The sink may be handed frames on the player's own thread: they are taken here, on the
    // item's thread, where it paints.
    connect(&sink_, &QVideoSink::videoFrameChanged, this, &VideoFrameView::take, Qt::QueuedConnection);
}

void VideoFrameView::take(const QVideoFrame& frame) {
    // Only the newest frame is turned into an image, when the view is next painted: frames that
    // come faster than the window draws are dropped, not converted and queued.
    latest_ = frame;
    update();
}

void VideoFrameView::paint(QPainter* painter) {
    if (latest_) {
        // An invalid frame ends the stream (a new source, a stop): the view clears.
        frame_ = latest_->isValid() ? latest_->toImage() : QImage();
        latest_.reset();
    }
    if (frame_.isNull()) return;
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(fitted(frame_.size(), QRectF(0, 0, width(), height())), frame_);
}

}  // namespace quoralin::qml

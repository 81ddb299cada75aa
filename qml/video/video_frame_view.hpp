#pragma once
// VideoFrameView: a video drawn by painting its frames, for a window whose scene graph is drawn
// by the raster renderer, which cannot draw the video node of Qt's own VideoOutput. A player
// takes it as its video output through `videoSink`; each frame is scaled to fit the item,
// keeping its aspect ratio, centred.
#include <QImage>
#include <QQuickPaintedItem>
#include <QVideoFrame>
#include <QVideoSink>
#include <optional>
#include <QtQml/qqmlregistration.h>

namespace quoralin::qml {

class VideoFrameView : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVideoSink* videoSink READ videoSink CONSTANT)

public:
    explicit VideoFrameView(QQuickItem* parent = nullptr);

    // A player asks its output for the sink by this call.
    Q_INVOKABLE QVideoSink* videoSink() { return &sink_; }

    void paint(QPainter* painter) override;

private:
    void take(const QVideoFrame& frame);

    QVideoSink sink_;
    // The newest frame the sink handed over, until it is painted.
    std::optional<QVideoFrame> latest_;
    QImage frame_;
};

}  // namespace quoralin::qml

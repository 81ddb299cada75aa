#pragma once
// DotPattern: round dots of `dotRadius` every `spacing` pixels, the first at (`offset`, `offset`),
// in `color` at `dotOpacity`, drawn as a Canvas 2D context fills arcs. One tile the size of the
// spacing is painted, and each dot is drawn from it, so a window-sized pattern holds no
// window-sized image or texture. A dot must lie inside its tile: offset - dotRadius >= 0 and
// offset + dotRadius <= spacing.
#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace quoralin::qml {

class DotPattern : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(qreal dotOpacity READ dotOpacity WRITE setDotOpacity NOTIFY dotOpacityChanged)
    Q_PROPERTY(qreal dotRadius READ dotRadius WRITE setDotRadius NOTIFY dotRadiusChanged)
    Q_PROPERTY(int spacing READ spacing WRITE setSpacing NOTIFY spacingChanged)
    Q_PROPERTY(qreal offset READ offset WRITE setOffset NOTIFY offsetChanged)

public:
    explicit DotPattern(QQuickItem* parent = nullptr);

    QColor color() const { return color_; }
    void setColor(const QColor& color);
    qreal dotOpacity() const { return dot_opacity_; }
    void setDotOpacity(qreal opacity);
    qreal dotRadius() const { return dot_radius_; }
    void setDotRadius(qreal radius);
    int spacing() const { return spacing_; }
    void setSpacing(int spacing);
    qreal offset() const { return offset_; }
    void setOffset(qreal offset);

    // The tile at a device pixel ratio: spacing × spacing logical pixels.
    QImage tile(qreal device_pixel_ratio) const;

signals:
    void colorChanged();
    void dotOpacityChanged();
    void dotRadiusChanged();
    void spacingChanged();
    void offsetChanged();

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
    void geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    void retile();
    // The tile's width and height in device pixels.
    int tile_side(qreal device_pixel_ratio) const;
    qreal drawn_extent(qreal extent) const;

    QColor color_{Qt::black};
    qreal dot_opacity_ = 1;
    qreal dot_radius_ = 1;
    int spacing_ = 34;
    qreal offset_ = 25;
    bool tile_dirty_ = true;
};

}  // namespace quoralin::qml

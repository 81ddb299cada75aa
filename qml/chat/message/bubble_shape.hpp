#pragma once
// BubbleShape: a rounded rectangle whose four corners each take their own radius, in the order
// [top-left, top-right, bottom-left, bottom-right]; the border is drawn inside the bounds.
// It is one scene-graph node of its own antialiased triangles with per-vertex colour, so every
// visible bubble batches with the others instead of rendering into a layer of its own. The
// software renderer, which draws no custom geometry, gets the same outline painted.
#include <QColor>
#include <QQuickItem>
#include <QVariant>
#include <QtQml/qqmlregistration.h>
#include <array>

namespace quoralin::qml {

class BubbleShape : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariant radii READ radii WRITE setRadii NOTIFY radiiChanged)
    Q_PROPERTY(QColor fillColor READ fillColor WRITE setFillColor NOTIFY fillColorChanged)
    Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor NOTIFY borderColorChanged)
    Q_PROPERTY(qreal borderWidth READ borderWidth WRITE setBorderWidth NOTIFY borderWidthChanged)

public:
    explicit BubbleShape(QQuickItem* parent = nullptr);

    QVariant radii() const { return radii_value_; }
    void setRadii(const QVariant& radii);
    QColor fillColor() const { return fill_; }
    void setFillColor(const QColor& color);
    QColor borderColor() const { return border_; }
    void setBorderColor(const QColor& color);
    qreal borderWidth() const { return border_width_; }
    void setBorderWidth(qreal width);

    // The radii drawn with, before clamping to the size: four numbers, else 16 at every corner.
    const std::array<double, 4>& cornerRadii() const { return radii_; }

signals:
    void radiiChanged();
    void fillColorChanged();
    void borderColorChanged();
    void borderWidthChanged();

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
    void geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) override;

private:
    QVariant radii_value_;
    std::array<double, 4> radii_{16, 16, 16, 16};
    QColor fill_{Qt::transparent};
    QColor border_{Qt::transparent};
    qreal border_width_ = 0;
};

}  // namespace quoralin::qml

/*
 * Turns a bubble's size, radii, colours and border width into a scene-graph node. Changes to them
 * call update(), after which the scene graph calls updatePaintNode, which gathers the state into
 * an OutlineInput. The graphics API then decides the path: the software renderer gets a node that
 * paints a QPainterPath, any other gets triangles from build_outline. Either node is refilled on
 * later updates and holds its own copy of what it draws, so drawing does not read the item.
 */
#include "bubble_shape.hpp"

#include <QJSValue>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>
#include <QSGGeometryNode>
#include <QSGRenderNode>
#include <QSGRendererInterface>
#include <QSGVertexColorMaterial>
#include <QtQml/qqmlinfo.h>
#include <algorithm>
#include <cmath>

#include "bubble_outline.hpp"
#include "painted_clip.hpp"

namespace quoralin::qml {

namespace {

using bubble::build_outline;
using bubble::clamped_radius;
using bubble::OutlineInput;
using bubble::Paint;

constexpr double kDefaultRadius = 16;

// The outline as a path, centred on the middle of the border as a stroke would run.
QPainterPath stroke_path(const OutlineInput& in) {
    // At 100 by 40 with a border of 2 the path runs from 1 to 99 across and 1 to 39 down, and a
    // radius of 16 becomes 15, so the stroke's outer edge lies on the bounds with the radius asked
    // for.
    const double inset = in.border_width / 2;
    const double x0 = inset, y0 = inset, x1 = in.width - inset, y1 = in.height - inset;
    std::array<double, 4> r{};
    for (std::size_t i = 0; i < 4; ++i)
        r[i] = std::max(0.0, clamped_radius(in.radii[i], in.width, in.height) - inset);
    QPainterPath path;
    path.moveTo(x0 + r[0], y0);
    path.lineTo(x1 - r[1], y0);
    // Angles are in degrees, counter-clockwise from three o'clock, so a sweep of -90 turns
    // clockwise on screen. The corners go 0, 1, 3, 2 because the radii list bottom-left before
    // bottom-right.
    path.arcTo(QRectF(x1 - 2 * r[1], y0, 2 * r[1], 2 * r[1]), 90, -90);
    path.lineTo(x1, y1 - r[3]);
    path.arcTo(QRectF(x1 - 2 * r[3], y1 - 2 * r[3], 2 * r[3], 2 * r[3]), 0, -90);
    path.lineTo(x0 + r[2], y1);
    path.arcTo(QRectF(x0, y1 - 2 * r[2], 2 * r[2], 2 * r[2]), 270, -90);
    path.lineTo(x0, y0 + r[0]);
    path.arcTo(QRectF(x0, y0, 2 * r[0], 2 * r[0]), 180, -90);
    path.closeSubpath();
    return path;
}

// The software renderer draws only its own node kinds: there the outline is painted.
class PaintedBubbleNode : public QSGRenderNode {
public:
    explicit PaintedBubbleNode(QQuickWindow* window) : window_(window) {}

    void set(const OutlineInput& in, const QColor& fill, const QColor& border) {
        path_ = stroke_path(in);
        size_ = QSizeF(in.width, in.height);
        border_width_ = in.border_width;
        fill_ = in.fill ? fill : QColor(Qt::transparent);
        border_ = in.border ? border : QColor(Qt::transparent);
        markDirty(QSGNode::DirtyMaterial);
    }

    void render(const RenderState* state) override {
        auto* painter = static_cast<QPainter*>(
            window_->rendererInterface()->getResource(window_, QSGRendererInterface::PainterResource));
        if (!painter || size_.isEmpty()) return;
        // Has to come before setTransform: the clip is in window coordinates, and QPainter reads a
        // clip region in the coordinates current when it is set.
        if (!clip_painter(*painter, *this, *state)) return;
        painter->setTransform(matrix()->toTransform());
        painter->setOpacity(inheritedOpacity());
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(border_width_ > 0 && border_.alpha() > 0 ? QPen(border_, border_width_) : QPen(Qt::NoPen));
        painter->setBrush(fill_.alpha() > 0 ? QBrush(fill_) : QBrush(Qt::NoBrush));
        painter->drawPath(path_);
    }

    StateFlags changedStates() const override { return {}; }
    RenderingFlags flags() const override { return BoundedRectRendering; }
    QRectF rect() const override { return QRectF(QPointF(0, 0), size_); }

private:
    QQuickWindow* window_;
    QPainterPath path_;
    QSizeF size_;
    double border_width_ = 0;
    QColor fill_;
    QColor border_;
};

QSGGeometry::ColoredPoint2D coloured(const bubble::Vertex& v, const QColor& fill, const QColor& border) {
    const QColor& c = v.paint == Paint::Fill ? fill : border;
    // Coverage scales the alpha, which in turn scales each channel: pure red at half alpha and
    // half coverage gives 0.25, so red and alpha both become 64. At coverage 0 all four bytes are
    // 0.
    const double a = c.alphaF() * v.coverage;
    const auto byte = [](double x) { return static_cast<uchar>(std::lround(std::clamp(x, 0.0, 1.0) * 255)); };
    // The vertex-colour material takes premultiplied colour.
    return {v.x, v.y, byte(c.redF() * a), byte(c.greenF() * a), byte(c.blueF() * a), byte(a)};
}

QSGNode* geometry_node(QSGNode* old, const OutlineInput& in, const QColor& fill, const QColor& border) {
    auto* node = dynamic_cast<QSGGeometryNode*>(old);
    if (!node) {
        delete old;
        node = new QSGGeometryNode;
        auto* geometry = new QSGGeometry(QSGGeometry::defaultAttributes_ColoredPoint2D(), 0, 0,
                                         QSGGeometry::UnsignedShortType);
        geometry->setDrawingMode(QSGGeometry::DrawTriangles);
        node->setGeometry(geometry);
        node->setMaterial(new QSGVertexColorMaterial);
        node->setFlags(QSGNode::OwnsGeometry | QSGNode::OwnsMaterial);
    }
    const auto outline = build_outline(in);
    QSGGeometry* geometry = node->geometry();
    // The old contents are dropped here, so all points and indices are written again below. An
    // empty outline leaves none of either, and the node stays but draws nothing.
    geometry->allocate(static_cast<int>(outline.vertices.size()), static_cast<int>(outline.indices.size()));
    QSGGeometry::ColoredPoint2D* points = geometry->vertexDataAsColoredPoint2D();
    for (const auto& v : outline.vertices) *points++ = coloured(v, fill, border);
    std::copy(outline.indices.begin(), outline.indices.end(), geometry->indexDataAsUShort());
    // The colours live in the vertices, so this flag covers a colour change as well as a new
    // shape.
    node->markDirty(QSGNode::DirtyGeometry);
    return node;
}

}  // namespace

BubbleShape::BubbleShape(QQuickItem* parent)
    : QQuickItem(parent),
      radii_value_(QVariantList{kDefaultRadius, kDefaultRadius, kDefaultRadius, kDefaultRadius}) {
    setFlag(ItemHasContents, true);
}

void BubbleShape::setRadii(const QVariant& radii) {
    QVariant value = radii.metaType() == QMetaType::fromType<QJSValue>() ? radii.value<QJSValue>().toVariant() : radii;
    std::array<double, 4> next{kDefaultRadius, kDefaultRadius, kDefaultRadius, kDefaultRadius};
    const QVariantList list = value.toList();
    bool ok = list.size() == 4;
    // Stops at the first entry that is not a finite number. With [4, 8, "x", 2] the 4 and 8 are
    // already in next by then, which is why the failure branch resets all four.
    for (qsizetype i = 0; ok && i < 4; ++i) {
        next[static_cast<std::size_t>(i)] = list[i].toDouble(&ok);
        ok = ok && std::isfinite(next[static_cast<std::size_t>(i)]);
    }
    if (!ok) {
        // Nothing is lost: the bubble keeps the default corners until it gets four numbers.
        if (value.isValid() && !value.isNull()) qmlWarning(this) << "radii takes four numbers; drawing 16 at every corner";
        next = {kDefaultRadius, kDefaultRadius, kDefaultRadius, kDefaultRadius};
    }
    // Kept as given even when rejected: radii reads back what was set, cornerRadii what is drawn.
    // The signal goes out on each call, the repaint just when the four numbers differ.
    radii_value_ = value;
    if (next != radii_) {
        radii_ = next;
        update();
    }
    emit radiiChanged();
}

void BubbleShape::setFillColor(const QColor& color) {
    if (color == fill_) return;
    fill_ = color;
    update();
    emit fillColorChanged();
}

void BubbleShape::setBorderColor(const QColor& color) {
    if (color == border_) return;
    border_ = color;
    update();
    emit borderColorChanged();
}

void BubbleShape::setBorderWidth(qreal width) {
    if (width == border_width_) return;
    border_width_ = width;
    update();
    emit borderWidthChanged();
}

void BubbleShape::geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) {
    QQuickItem::geometryChange(new_geometry, old_geometry);
    // A move without a resize leaves the outline as it is, so the triangles need no rebuilding.
    if (new_geometry.size() != old_geometry.size()) update();
}

QSGNode* BubbleShape::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    OutlineInput in;
    in.width = width();
    in.height = height();
    in.radii = radii_;
    // A negative or NaN width fails the comparison and is drawn as 0, while borderWidth still
    // reads back as set.
    in.border_width = border_width_ > 0 ? border_width_ : 0;
    in.fill = fill_.alpha() > 0;
    in.border = border_.alpha() > 0;
    // One device pixel in item units: 0.5 at a ratio of 2, and 1 at a ratio of 1 or below.
    in.fringe = 1 / std::max(1.0, window()->effectiveDevicePixelRatio());
    if (window()->rendererInterface()->graphicsApi() == QSGRendererInterface::Software) {
        auto* node = dynamic_cast<PaintedBubbleNode*>(old);
        if (!node) {
            delete old;
            node = new PaintedBubbleNode(window());
        }
        node->set(in, fill_, border_);
        return node;
    }
    return geometry_node(old, in, fill_, border_);
}

}  // namespace quoralin::qml

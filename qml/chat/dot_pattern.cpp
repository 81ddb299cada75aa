#include "dot_pattern.hpp"

#include "painted_clip.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QQuickWindow>
#include <QSGGeometryNode>
#include <QSGRenderNode>
#include <QSGRendererInterface>
#include <QSGTexture>
#include <QSGTextureMaterial>
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace quoralin::qml {

namespace {

// One axis of a dot's quad, cut at the item's edge: its place and its texture coordinates.
struct Span {
    float lo, hi, tex_lo, tex_hi;
};

// Along one axis of `extent`: the part [from, to) of every cell `spacing` long, in texture
// coordinates of the cell, as far as it lies inside the extent.
std::vector<Span> spans(qreal extent, qreal spacing, qreal from, qreal to) {
    std::vector<Span> out;
    const int cells = static_cast<int>(std::ceil(extent / spacing));
    out.reserve(static_cast<std::size_t>(std::max(0, cells)));
    for (int cell = 0; cell < cells; ++cell) {
        const qreal lo = (cell + from) * spacing, hi = (cell + to) * spacing;
        const qreal cut_lo = std::max<qreal>(lo, 0), cut_hi = std::min(hi, extent);
        if (cut_hi <= cut_lo) continue;
        const qreal per = (to - from) / (hi - lo);
        out.push_back({static_cast<float>(cut_lo), static_cast<float>(cut_hi),
                       static_cast<float>(from + (cut_lo - lo) * per), static_cast<float>(from + (cut_hi - lo) * per)});
    }
    return out;
}

// Each dot is a small quad cut from the tile, around the dot with a margin of clear texels: the
// same pixels as the tile repeated over the whole item, while the pane's other pixels are not
// blended at all. In software OpenGL that blending cost about 2 ms of every frame.
class DotsNode : public QSGGeometryNode {
public:
    DotsNode() : geometry_(QSGGeometry::defaultAttributes_TexturedPoint2D(), 0) {
        geometry_.setDrawingMode(QSGGeometry::DrawTriangles);
        material_.setFlag(QSGMaterial::Blending, true);
        setGeometry(&geometry_);
        setMaterial(&material_);
    }

    void set_texture(QSGTexture* texture, bool smooth) {
        texture_.reset(texture);
        material_.setTexture(texture);
        material_.setFiltering(smooth ? QSGTexture::Linear : QSGTexture::Nearest);
        markDirty(DirtyMaterial);
    }

    // Dots every `spacing` over `rect` (from its origin), each the part [from, to) of its cell in
    // texture coordinates of the tile, cut at the rect's edges.
    void set_dots(const QRectF& rect, qreal spacing, qreal from, qreal to) {
        const std::vector<Span> xs = spans(rect.width(), spacing, from, to);
        const std::vector<Span> ys = spans(rect.height(), spacing, from, to);
        geometry_.allocate(static_cast<int>(xs.size() * ys.size() * 6));
        QSGGeometry::TexturedPoint2D* out = geometry_.vertexDataAsTexturedPoint2D();
        for (const Span& x : xs) {
            for (const Span& y : ys) {
                const QSGGeometry::TexturedPoint2D a{x.lo, y.lo, x.tex_lo, y.tex_lo}, b{x.hi, y.lo, x.tex_hi, y.tex_lo},
                    c{x.lo, y.hi, x.tex_lo, y.tex_hi}, d{x.hi, y.hi, x.tex_hi, y.tex_hi};
                for (const auto& v : {a, b, c, b, d, c}) *out++ = v;
            }
        }
        markDirty(DirtyGeometry);
    }

    bool has_texture() const { return texture_ != nullptr; }

private:
    QSGGeometry geometry_;
    QSGTextureMaterial material_;
    std::unique_ptr<QSGTexture> texture_;
};

// The software renderer draws only its own node kinds: there the tile is painted repeated.
class PaintedNode : public QSGRenderNode {
public:
    explicit PaintedNode(QQuickWindow* window) : window_(window) {}

    void set_tile(const QImage& tile) {
        tile_ = QPixmap::fromImage(tile);
        markDirty(DirtyMaterial);
    }
    void set_rect(const QRectF& rect) {
        rect_ = rect;
        markDirty(DirtyMaterial);
    }
    bool has_tile() const { return !tile_.isNull(); }

    void render(const RenderState* state) override {
        auto* painter = static_cast<QPainter*>(
            window_->rendererInterface()->getResource(window_, QSGRendererInterface::PainterResource));
        if (!painter || rect_.isEmpty() || tile_.isNull()) return;
        if (!clip_painter(*painter, *this, *state)) return;
        painter->setTransform(matrix()->toTransform());
        painter->setOpacity(inheritedOpacity());
        painter->drawTiledPixmap(rect_, tile_);
    }

    StateFlags changedStates() const override { return {}; }
    RenderingFlags flags() const override { return BoundedRectRendering; }
    QRectF rect() const override { return rect_; }

private:
    QQuickWindow* window_;
    QPixmap tile_;
    QRectF rect_;
};

}  // namespace

DotPattern::DotPattern(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents, true); }

void DotPattern::retile() {
    tile_dirty_ = true;
    update();
}

void DotPattern::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    retile();
    emit colorChanged();
}

void DotPattern::setDotOpacity(qreal opacity) {
    if (opacity == dot_opacity_) return;
    dot_opacity_ = opacity;
    retile();
    emit dotOpacityChanged();
}

void DotPattern::setDotRadius(qreal radius) {
    if (radius == dot_radius_) return;
    dot_radius_ = radius;
    retile();
    emit dotRadiusChanged();
}

void DotPattern::setSpacing(int spacing) {
    if (spacing == spacing_) return;
    spacing_ = spacing;
    retile();
    emit spacingChanged();
}

void DotPattern::setOffset(qreal offset) {
    if (offset == offset_) return;
    offset_ = offset;
    retile();
    emit offsetChanged();
}

int DotPattern::tile_side(qreal device_pixel_ratio) const {
    return std::max(1, static_cast<int>(std::lround(spacing_ * device_pixel_ratio)));
}

QImage DotPattern::tile(qreal device_pixel_ratio) const {
    const int side = tile_side(device_pixel_ratio);
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(device_pixel_ratio);
    if (spacing_ <= 0 || dot_radius_ <= 0) return image;
    // The path a 2D context's full arc makes, filled with its global alpha, so the dots look as
    // they did when a Canvas drew them across the whole pane.
    const double centre = std::fmod(offset_, spacing_);
    const QRectF bounds(centre - dot_radius_, centre - dot_radius_, 2 * dot_radius_, 2 * dot_radius_);
    QPainterPath path;
    path.arcMoveTo(bounds, 0);
    path.arcTo(bounds, 0, 360);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(dot_opacity_);
    painter.fillPath(path, color_);
    return image;
}

// A Canvas loop draws a dot only while its centre lies inside the item: an edge that would cut
// through an undrawn dot ends the tiles just before it.
qreal DotPattern::drawn_extent(qreal extent) const {
    const qreal first_outside = offset_ + std::max(0.0, std::ceil((extent - offset_) / spacing_)) * spacing_;
    return first_outside - dot_radius_ < extent ? std::max<qreal>(0, first_outside - dot_radius_) : extent;
}

void DotPattern::geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) {
    QQuickItem::geometryChange(new_geometry, old_geometry);
    if (new_geometry.size() != old_geometry.size()) update();
}

void DotPattern::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    if (change == ItemDevicePixelRatioHasChanged) retile();
}

QSGNode* DotPattern::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    if (width() <= 0 || height() <= 0 || spacing_ <= 0) {
        delete old;
        tile_dirty_ = true;
        return nullptr;
    }
    const qreal dpr = window()->effectiveDevicePixelRatio();
    const QRectF rect(0, 0, drawn_extent(width()), drawn_extent(height()));
    if (window()->rendererInterface()->graphicsApi() == QSGRendererInterface::Software) {
        auto* node = dynamic_cast<PaintedNode*>(old);
        if (!node) {
            delete old;
            node = new PaintedNode(window());
        }
        if (tile_dirty_ || !node->has_tile()) node->set_tile(tile(dpr));
        node->set_rect(rect);
        tile_dirty_ = false;
        return node;
    }
    auto* node = dynamic_cast<DotsNode*>(old);
    if (!node) {
        delete old;
        node = new DotsNode;
    }
    if (tile_dirty_ || !node->has_texture()) node->set_texture(window()->createTextureFromImage(tile(dpr)), smooth());
    // The dot's texels in the tile, with two clear ones around them: a pixel that falls between
    // texels samples only clear ones beyond the quad.
    const int side = tile_side(dpr);
    const double centre = std::fmod(offset_, spacing_);
    const double lo = std::clamp(std::floor((centre - dot_radius_) * dpr) - 2, 0.0, static_cast<double>(side));
    const double hi = std::clamp(std::ceil((centre + dot_radius_) * dpr) + 2, 0.0, static_cast<double>(side));
    node->set_dots(rect, spacing_, lo / side, hi / side);
    tile_dirty_ = false;
    return node;
}

}  // namespace quoralin::qml

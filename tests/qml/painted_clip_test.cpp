// The clip a painted render node takes when the software renderer hands it an empty region.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QSGClipNode>
#include <QSGRenderNode>
#include <QSGTransformNode>

#include "painted_clip.hpp"

namespace {

using quoralin::qml::ancestor_clip;
using quoralin::qml::clip_painter;

// Checks the clip derived from the clip nodes above a render node, and the clip put on a QPainter
// from a renderer's region with those ancestors as the fallback. The tests hang a leaf that draws
// nothing under a root on the stack, with translations and clip rectangles between them, and a
// fake render state supplies the region. Results are read while the root is in scope, because its
// destruction frees the nodes below it.
class Node : public QSGRenderNode {
public:
    void render(const RenderState*) override {}
};

class State : public QSGRenderNode::RenderState {
public:
    explicit State(QRegion clip) : clip_(std::move(clip)) {}
    const QMatrix4x4* projectionMatrix() const override { return &m_; }
    QRect scissorRect() const override { return {}; }
    bool scissorEnabled() const override { return false; }
    int stencilValue() const override { return 0; }
    bool stencilEnabled() const override { return false; }
    // Points into this object and is never null: "no region" reaches the code under test as an
    // empty QRegion, and the state must outlive its use.
    const QRegion* clipRegion() const override { return &clip_; }

private:
    QMatrix4x4 m_;
    QRegion clip_;
};

QSGTransformNode* moved(qreal x, qreal y) {
    auto* t = new QSGTransformNode;
    QMatrix4x4 m;
    m.translate(float(x), float(y));
    t->setMatrix(m);
    return t;
}

QSGClipNode* clipping(const QRectF& rect) {
    auto* c = new QSGClipNode;
    c->setClipRect(rect);
    c->setIsRectangular(true);
    return c;
}

// root -> parts[0] -> parts[1] -> ... -> leaf; the root owns them all.
Node* chain(QSGNode& root, std::initializer_list<QSGNode*> parts) {
    QSGNode* at = &root;
    for (QSGNode* p : parts) {
        // Without this flag the root's destructor would only detach these heap nodes, and they
        // would leak.
        p->setFlag(QSGNode::OwnedByParent);
        at->appendChildNode(p);
        // The next part goes beneath this one, so list order is nesting order; an empty list puts
        // the leaf directly under the root.
        at = p;
    }
    auto* leaf = new Node;
    leaf->setFlag(QSGNode::OwnedByParent);
    at->appendChildNode(leaf);
    return leaf;
}

TEST(PaintedClip, TheClipNodesAboveANodeMeetInWindowCoordinates) {
    {
        QSGNode root;
        EXPECT_FALSE(ancestor_clip(chain(root, {moved(5, 5)})).has_value()) << "nothing clips it";
    }
    {
        // A list at (10, 20), 100 x 50, and its content scrolled up by 30 inside it.
        QSGNode root;
        Node* leaf = chain(root, {moved(10, 20), clipping({0, 0, 100, 50}), moved(0, -30)});
        // The scroll sits below the clip node, so it moves the leaf but not the clip, which is
        // shifted by (10, 20) alone.
        EXPECT_EQ(ancestor_clip(leaf), QRegion(10, 20, 100, 50));
    }
    {
        // Nested clips meet: the inner one reaches past the outer one on the right.
        QSGNode root;
        Node* leaf = chain(root, {clipping({0, 0, 100, 100}), moved(60, 10), clipping({0, 0, 80, 20})});
        // The inner clip spans x 60 to 140 and y 10 to 30; the outer one ends at x 100, which
        // leaves 40 x 20.
        EXPECT_EQ(ancestor_clip(leaf), QRegion(60, 10, 40, 20));
    }
}

TEST(PaintedClip, AnEmptyRegionFromTheRendererFallsBackToTheAncestors) {
    QImage image(200, 200, QImage::Format_ARGB32_Premultiplied);
    struct Case {
        const char* name;
        QRegion given;
        // No value means no clip node at all, so painting is unrestricted; a zero-sized rectangle
        // is a clip that hides everything.
        std::optional<QRectF> ancestor;
        bool paints;
        QRegion clip;  // empty: the painter is left unclipped
    };
    const Case cases[] = {
        {"the renderer's region", QRegion(1, 2, 3, 4), QRectF(0, 0, 100, 100), true, QRegion(1, 2, 3, 4)},
        {"empty, clipped above", QRegion(), QRectF(0, 0, 100, 50), true, QRegion(0, 0, 100, 50)},
        {"empty, nothing above clips", QRegion(), std::nullopt, true, QRegion()},
        {"empty, clipped to nothing above", QRegion(), QRectF(0, 0, 0, 0), false, QRegion()},
    };
    for (const auto& c : cases) {
        QSGNode root;
        Node* leaf = c.ancestor ? chain(root, {clipping(*c.ancestor)}) : chain(root, {});
        // A new painter for each case starts unclipped, and its destruction frees the image for
        // the next one.
        QPainter painter(&image);
        const State state(c.given);
        EXPECT_EQ(clip_painter(painter, *leaf, state), c.paints) << c.name;
        if (c.paints) {
            EXPECT_EQ(painter.hasClipping(), !c.clip.isEmpty()) << c.name;
            if (!c.clip.isEmpty()) {
                EXPECT_EQ(painter.clipRegion(), c.clip) << c.name;
            }
        }
    }
}

}  // namespace

#include "painted_clip.hpp"

#include <QSGClipNode>
#include <QSGTransformNode>
#include <vector>

namespace quoralin::qml {

std::optional<QRegion> ancestor_clip(const QSGNode* node) {
    std::vector<const QSGNode*> above;
    for (const QSGNode* n = node->parent(); n; n = n->parent()) above.push_back(n);
    // From the root down, as the renderer works it out: each clip rectangle is mapped by the
    // transforms above it, and nested clips intersect.
    QTransform world;
    std::optional<QRegion> clip;
    for (auto it = above.rbegin(); it != above.rend(); ++it) {
        if ((*it)->type() == QSGNode::TransformNodeType) {
            world = static_cast<const QSGTransformNode*>(*it)->matrix().toTransform() * world;
        } else if ((*it)->type() == QSGNode::ClipNodeType) {
            const QRegion rect = world.map(QRegion(static_cast<const QSGClipNode*>(*it)->clipRect().toRect()));
            clip = clip ? clip->intersected(rect) : rect;
        }
    }
    return clip;
}

bool clip_painter(QPainter& painter, const QSGRenderNode& node, const QSGRenderNode::RenderState& state) {
    // In window coordinates: set before the node's own transform.
    if (const QRegion* given = state.clipRegion(); given && !given->isEmpty()) {
        painter.setClipRegion(*given, Qt::ReplaceClip);
        return true;
    }
    const std::optional<QRegion> own = ancestor_clip(&node);
    if (!own) return true;
    if (own->isEmpty()) return false;
    painter.setClipRegion(*own, Qt::ReplaceClip);
    return true;
}

}  // namespace quoralin::qml

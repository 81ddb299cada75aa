#pragma once
// The clip of a render node that the software renderer paints with a QPainter. The renderer
// hands each such node the clip of the clip nodes above it, but at times it hands a clipped node
// an empty region, which reads the same as "nothing clips it": painted unclipped, a row of the
// timeline that had just come in below the list's edge was drawn over the composer. So an empty
// region is checked against the node's own ancestors.
#include <QPainter>
#include <QRegion>
#include <QSGRenderNode>
#include <optional>

namespace quoralin::qml {

// The intersection of the clip nodes above `node`, in window coordinates; none when no clip
// node is above it.
std::optional<QRegion> ancestor_clip(const QSGNode* node);

// Sets the painter's clip for `node` from `state`, else from its ancestors. Answers false when
// the clip leaves nothing to paint.
bool clip_painter(QPainter& painter, const QSGRenderNode& node, const QSGRenderNode::RenderState& state);

}  // namespace quoralin::qml

import QtQuick
import QtQuick.Shapes

// A rounded rectangle whose four corners each take their own radius, in the order
// [top-left, top-right, bottom-left, bottom-right]. The border is drawn inside the bounds.
Shape {
    id: shape

    property var radii: [16, 16, 16, 16]
    property color fillColor: "transparent"
    property color borderColor: "transparent"
    property real borderWidth: 0

    readonly property real inset: borderWidth / 2
    readonly property real edgeRight: width - inset
    readonly property real edgeBottom: height - inset
    function corner(i) {
        const r = radii && radii.length === 4 ? Number(radii[i]) : 16
        return Math.max(0, Math.min(r, width / 2, height / 2) - inset)
    }
    readonly property real tl: corner(0)
    readonly property real tr: corner(1)
    readonly property real bl: corner(2)
    readonly property real br: corner(3)

    // The geometry renderer draws curves without antialiasing unless multisampled.
    layer.enabled: true
    layer.samples: 4

    ShapePath {
        fillColor: shape.fillColor
        strokeColor: shape.borderWidth > 0 ? shape.borderColor : "transparent"
        strokeWidth: shape.borderWidth > 0 ? shape.borderWidth : -1
        startX: shape.inset + shape.tl
        startY: shape.inset
        PathLine { x: shape.edgeRight - shape.tr; y: shape.inset }
        PathArc { x: shape.edgeRight; y: shape.inset + shape.tr; radiusX: shape.tr; radiusY: shape.tr }
        PathLine { x: shape.edgeRight; y: shape.edgeBottom - shape.br }
        PathArc { x: shape.edgeRight - shape.br; y: shape.edgeBottom; radiusX: shape.br; radiusY: shape.br }
        PathLine { x: shape.inset + shape.bl; y: shape.edgeBottom }
        PathArc { x: shape.inset; y: shape.edgeBottom - shape.bl; radiusX: shape.bl; radiusY: shape.bl }
        PathLine { x: shape.inset; y: shape.inset + shape.tl }
        PathArc { x: shape.inset + shape.tl; y: shape.inset; radiusX: shape.tl; radiusY: shape.tl }
    }
}

import QtQuick
import QtTest
import Quoralin.Orvik

// The bubble as the scene graph draws it: its fill, its corners and its border, read back
// from the rendered pixels.
TestCase {
    id: testCase
    name: "BubbleShape"
    when: windowShown
    visible: true
    width: 200
    height: 120

    // What shows where the bubble draws nothing.
    readonly property color backdrop: "#0e1621"
    Rectangle {
        anchors.fill: parent
        color: testCase.backdrop
    }

    Component {
        id: bubbleComponent
        BubbleShape {
            width: 120
            height: 60
            fillColor: "#2b5278"
        }
    }

    function make(props) {
        const shape = createTemporaryObject(bubbleComponent, testCase, props)
        verify(shape)
        return shape
    }

    function near(actual, expected, tolerance) {
        return Math.abs(actual.r - expected.r) <= tolerance && Math.abs(actual.g - expected.g) <= tolerance
            && Math.abs(actual.b - expected.b) <= tolerance && Math.abs(actual.a - expected.a) <= tolerance
    }

    function pixelAt(shape, x, y) {
        const image = grabImage(shape)
        return image.pixel(x, y)
    }

    // Every visible bubble once rendered into a multisampled layer of its own; its edges are
    // antialiased by its own geometry now, so a long chat holds no texture per bubble.
    function test_drawn_without_a_layer() {
        const shape = make({ radii: [18, 5, 18, 5] })
        verify(!shape.layer.enabled)
        compare(shape.children.length, 0)
    }

    function test_corners_data() {
        const fill = Qt.rgba(0x2b / 255, 0x52 / 255, 0x78 / 255, 1)
        const none = backdrop
        return [
            { tag: "round corners leave the bounds' corners empty", radii: [18, 18, 18, 18],
              at: [[1, 1], [118, 1], [1, 58], [118, 58]], expect: none },
            { tag: "square corners fill them", radii: [0, 0, 0, 0],
              at: [[1, 1], [118, 1], [1, 58], [118, 58]], expect: fill },
            { tag: "each corner its own radius", radii: [18, 0, 0, 18],
              at: [[118, 1], [1, 58]], expect: fill },
            { tag: "each corner its own radius, the round ones", radii: [18, 0, 0, 18],
              at: [[1, 1], [118, 58]], expect: none },
            { tag: "radii past half the height round the ends whole", radii: [500, 500, 500, 500],
              at: [[4, 8], [115, 51]], expect: none },
            { tag: "the middle is filled", radii: [500, 500, 500, 500],
              at: [[60, 30], [30, 30], [90, 30]], expect: fill }
        ]
    }

    function test_corners(data) {
        const shape = make({ radii: data.radii })
        const image = grabImage(shape)
        for (const p of data.at)
            verify(near(image.pixel(p[0], p[1]), data.expect, 0.05),
                   "pixel " + p + " is " + image.pixel(p[0], p[1]))
    }

    function test_border() {
        const shape = make({ radii: [18, 18, 18, 18], borderWidth: 2, borderColor: "#ff6b78" })
        const image = grabImage(shape)
        const border = Qt.rgba(1, 0x6b / 255, 0x78 / 255, 1)
        verify(near(image.pixel(60, 0), border, 0.05), "top edge " + image.pixel(60, 0))
        verify(near(image.pixel(119, 30), border, 0.05), "right edge " + image.pixel(119, 30))
        verify(near(image.pixel(60, 3), Qt.rgba(0x2b / 255, 0x52 / 255, 0x78 / 255, 1), 0.05),
               "inside the border " + image.pixel(60, 3))
        // Focus leaves: the border goes and the fill reaches the edge again.
        shape.borderWidth = 0
        verify(near(pixelAt(shape, 60, 0), Qt.rgba(0x2b / 255, 0x52 / 255, 0x78 / 255, 1), 0.05))
    }

    function test_colour_and_radii_changes_redraw() {
        const shape = make({ radii: [18, 18, 18, 18] })
        verify(near(pixelAt(shape, 1, 1), backdrop, 0.05))
        shape.radii = [0, 18, 18, 18]
        verify(near(pixelAt(shape, 1, 1), Qt.rgba(0x2b / 255, 0x52 / 255, 0x78 / 255, 1), 0.05))
        shape.fillColor = "#17212b"
        verify(near(pixelAt(shape, 60, 30), Qt.rgba(0x17 / 255, 0x21 / 255, 0x2b / 255, 1), 0.05))
        shape.width = 40
        verify(near(pixelAt(shape, 39, 1), backdrop, 0.05))
    }

    function test_radii_that_are_not_four_numbers() {
        const shape = make({})
        compare(shape.radii.length, 4)
        ignoreWarning(/radii takes four numbers/)
        shape.radii = [4, 4]
        // The default corners, 16 px, leave the bounds' corner empty.
        verify(near(pixelAt(shape, 2, 2), backdrop, 0.05))
        ignoreWarning(/radii takes four numbers/)
        shape.radii = [0, "wide", 0, 0]
        verify(near(pixelAt(shape, 2, 2), backdrop, 0.05))
        shape.radii = [0, 0, 0, 0]
        verify(near(pixelAt(shape, 2, 2), Qt.rgba(0x2b / 255, 0x52 / 255, 0x78 / 255, 1), 0.05))
    }

    function test_tiny_and_empty_sizes() {
        const shape = make({ width: 1, height: 1, borderWidth: 2, borderColor: "#3390ec" })
        grabImage(shape)
        shape.width = 0
        shape.height = 0
        wait(0)
        verify(shape.visible)
    }
}

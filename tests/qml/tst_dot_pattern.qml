import QtQuick
import QtTest
import Quoralin.Orvik

// The chat's dotted background, one repeated tile, against the Canvas that once drew every dot
// of the pane: the same pixels at every place, the tile's edges and the item's edges included.
TestCase {
    id: testCase
    name: "DotPattern"
    when: windowShown
    visible: true
    width: 240
    height: 180

    Component {
        id: patternComponent
        Rectangle {
            id: frame
            property alias pattern: pattern
            color: "#0e1621"
            DotPattern {
                id: pattern
                anchors.fill: parent
                dotOpacity: 0.08
                dotRadius: 1
                spacing: 34
                offset: 25
            }
        }
    }

    Component {
        id: canvasComponent
        Rectangle {
            property color dotColor
            color: "#0e1621"
            Canvas {
                anchors.fill: parent
                onPaint: {
                    const ctx = getContext("2d")
                    ctx.clearRect(0, 0, width, height)
                    ctx.fillStyle = parent.dotColor
                    ctx.globalAlpha = 0.08
                    for (let x = 25; x < width; x += 34) {
                        for (let y = 25; y < height; y += 34) {
                            ctx.beginPath()
                            ctx.arc(x, y, 1, 0, 2 * Math.PI)
                            ctx.fill()
                        }
                    }
                }
                onPainted: parent.painted = true
            }
            property bool painted: false
        }
    }

    function near(a, b) {
        const step = 1.5 / 255
        return Math.abs(a.r - b.r) < step && Math.abs(a.g - b.g) < step && Math.abs(a.b - b.b) < step
    }

    function test_same_pixels_as_the_canvas_data() {
        return [
            { tag: "dark theme, whole tiles and a part", dot: "#91A3B4", backdrop: "#0E1621", w: 240, h: 180 },
            { tag: "light theme, whole tiles and a part", dot: "#6F8192", backdrop: "#DCE6EE", w: 240, h: 180 },
            { tag: "edge through the second dots", dot: "#91A3B4", backdrop: "#0E1621", w: 59, h: 60 },
            { tag: "edges just past the second dots, at the third", dot: "#6F8192", backdrop: "#DCE6EE", w: 60, h: 93 },
            { tag: "smaller than the first dot", dot: "#6F8192", backdrop: "#DCE6EE", w: 20, h: 24 }
        ]
    }

    function test_same_pixels_as_the_canvas(data) {
        const made = createTemporaryObject(patternComponent, testCase, { width: data.w, height: data.h, color: data.backdrop })
        made.pattern.color = data.dot
        const reference = createTemporaryObject(canvasComponent, testCase,
                                                { x: 0, y: 0, width: data.w, height: data.h, color: data.backdrop, dotColor: data.dot })
        tryVerify(function () { return reference.painted }, 2000)
        waitForRendering(reference)
        const expected = grabImage(reference)
        reference.visible = false
        waitForRendering(made)
        const actual = grabImage(made)
        compare(actual.width, expected.width)
        compare(actual.height, expected.height)
        let dotted = 0
        for (let x = 0; x < data.w; ++x) {
            for (let y = 0; y < data.h; ++y) {
                const want = expected.pixel(x, y)
                if (!Qt.colorEqual(want, data.backdrop)) ++dotted
                const got = actual.pixel(x, y)
                // The rasteriser's coverage of a dot may differ by one step with its place.
                if (!near(got, want))
                    fail("pixel " + x + "," + y + ": " + got + ", the canvas drew " + want)
            }
        }
        // The comparison saw dots where the canvas draws any.
        verify(data.w < 26 ? dotted === 0 : dotted > 0)
    }

    function test_follows_the_colour() {
        const made = createTemporaryObject(patternComponent, testCase, { width: 60, height: 60 })
        made.pattern.color = "#91A3B4"
        waitForRendering(made)
        const dark = grabImage(made).pixel(25, 25)
        made.pattern.color = "#FFFFFF"
        waitForRendering(made)
        verify(!Qt.colorEqual(grabImage(made).pixel(25, 25), dark))
    }
}

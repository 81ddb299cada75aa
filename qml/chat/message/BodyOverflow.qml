import QtQuick
import QtQuick.Controls.Basic
import Quoralin.Orvik

// What only a message body wider than its bubble needs, made for such a body alone: the bar
// under the body, the pin that keeps the text around a table in view, and the horizontal wheel.
// The bar and the wheel's area go into the body's view.
Item {
    id: overflow

    required property Flickable view
    required property Item body
    property color barColor: "#A9B7CB"

    // The view grows by the bar.
    implicitHeight: bodyBar.height
    // The view lays its bar out under the content, and keeps bar and content in step.
    Component.onCompleted: overflow.view.ScrollBar.horizontal = bodyBar
    Component.onDestruction: {
        if (overflow.view && overflow.view.ScrollBar.horizontal === bodyBar)
            overflow.view.ScrollBar.horizontal = null
    }

    ScrollBar {
        id: bodyBar
        objectName: "messageBodyScrollBar"
        // The view lays out only a bar it is the parent of.
        parent: overflow.view
        policy: ScrollBar.AlwaysOn
        contentItem: Rectangle {
            implicitHeight: 6
            radius: 3
            color: overflow.barColor
            opacity: bodyBar.pressed ? 0.9 : 0.6
        }
    }

    // Scrolled for a table, the text around it stays in view.
    BodyPin {
        target: overflow.body
        offset: overflow.view.contentX
    }

    // A horizontal wheel or touchpad swipe over the body, or over its bar, scrolls it; vertical
    // turns go on to the timeline. Takes no buttons: clicks and drags stay the text's and the bar's.
    MouseArea {
        objectName: "messageBodyWheel"
        parent: overflow.view
        z: 1
        anchors.fill: parent
        acceptedButtons: Qt.NoButton
        onWheel: wheel => {
            const dx = wheel.pixelDelta.x !== 0 ? wheel.pixelDelta.x : wheel.angleDelta.x / 3
            const dy = wheel.pixelDelta.y !== 0 ? wheel.pixelDelta.y : wheel.angleDelta.y / 3
            if (dx === 0 || Math.abs(dy) > Math.abs(dx)) {
                wheel.accepted = false
                return
            }
            const end = overflow.view.contentWidth - overflow.view.width
            overflow.view.contentX = Math.max(0, Math.min(end, overflow.view.contentX - dx))
        }
    }
}

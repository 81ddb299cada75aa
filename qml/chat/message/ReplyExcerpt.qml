import QtQuick
import Quoralin.Orvik

// The quoted start of the message a reply answers; activating it asks to go there.
Rectangle {
    id: excerpt

    property string text: ""
    property color accentColor: "#3390EC"
    property color secondaryColor: "#A9B7CB"
    readonly property real textImplicitWidth: replyText.implicitWidth

    signal navigateRequested()

    height: 32
    activeFocusOnTab: visible
    color: "transparent"
    border.color: accentColor
    border.width: activeFocus ? 2 : 0
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: navigateRequested()
    // Other keys go on to the bubble, which asks for the actions on Menu or Shift+F10.
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Space) {
            navigateRequested()
            event.accepted = true
        } else {
            event.accepted = false
        }
    }
    TapHandler { onTapped: excerpt.navigateRequested() }

    Rectangle {
        x: 0
        width: 3
        height: excerpt.height - 4
        radius: 2
        anchors.verticalCenter: parent.verticalCenter
        color: excerpt.accentColor
    }
    Text {
        id: replyText
        anchors.left: parent.left
        anchors.leftMargin: 11
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        text: excerpt.text
        textFormat: Text.PlainText
        color: excerpt.secondaryColor
        font.family: Typography.family
        font.pixelSize: 12
        elide: Text.ElideRight
        maximumLineCount: 2
    }
}

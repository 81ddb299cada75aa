import QtQuick
import Quoralin.Orvik

// A call in the history: who called and how it ended. It reports only; a live call is
// answered on the call overlay.
Item {
    id: tile
    implicitWidth: 280
    implicitHeight: 48

    property bool own: false
    property string title: ""
    property string subtitle: ""
    property color primaryColor: "white"
    property color secondaryColor: "#A9B7CB"
    property color accentColor: "#4DA3FF"

    Rectangle {
        id: icon
        objectName: "callIcon"
        width: 36
        height: 36
        radius: 18
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        color: Qt.rgba(tile.accentColor.r, tile.accentColor.g, tile.accentColor.b, 0.18)

        Text {
            objectName: "callArrow"
            anchors.centerIn: parent
            text: tile.own ? "↗" : "↙"
            color: tile.accentColor
            font.pixelSize: 18
        }
    }

    Text {
        objectName: "callTitle"
        anchors.left: icon.right
        anchors.leftMargin: 10
        anchors.right: parent.right
        anchors.verticalCenter: tile.subtitle.length === 0 ? parent.verticalCenter : undefined
        anchors.top: tile.subtitle.length > 0 ? parent.top : undefined
        anchors.topMargin: tile.subtitle.length > 0 ? 4 : 0
        text: tile.title
        textFormat: Text.PlainText
        color: tile.primaryColor
        font.family: Typography.family
        font.pixelSize: 14
        font.weight: Font.DemiBold
        // "Исходящий аудиозвонок" is wider than the narrowest tile: the title shrinks a little
        // rather than run past the bubble.
        fontSizeMode: Text.HorizontalFit
        minimumPixelSize: 11
        elide: Text.ElideRight
    }

    Text {
        objectName: "callSubtitle"
        visible: tile.subtitle.length > 0
        anchors.left: icon.right
        anchors.leftMargin: 10
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 4
        text: tile.subtitle
        textFormat: Text.PlainText
        color: tile.secondaryColor
        font.family: Typography.family
        font.pixelSize: 11
    }
}

import QtQuick
import Quoralin.Orvik

// A file that is not previewed: badge, name and ready-formatted size.
Item {
    id: file
    implicitWidth: 300
    implicitHeight: 54

    property string fileName: ""
    property string fileSize: ""
    property color primaryColor: "white"
    property color secondaryColor: "#A9B7CB"
    property color accentColor: "#3390EC"

    Rectangle {
        id: tile
        objectName: "fileTile"
        width: 44
        height: 44
        radius: 22
        anchors.left: parent.left
        anchors.leftMargin: 2
        anchors.verticalCenter: parent.verticalCenter
        color: file.accentColor

        Image {
            objectName: "fileGlyph"
            anchors.centerIn: parent
            width: 22
            height: 22
            sourceSize.width: 22
            sourceSize.height: 22
            source: Qt.resolvedUrl("../../assets/pulse/file-white.svg")
        }
    }

    Text {
        objectName: "fileName"
        anchors.left: tile.right
        anchors.leftMargin: 10
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.topMargin: 5
        text: file.fileName
        textFormat: Text.PlainText
        elide: Text.ElideMiddle
        maximumLineCount: 1
        color: file.primaryColor
        font.family: Typography.family
        font.pixelSize: 16
        font.weight: Font.DemiBold
    }

    Text {
        objectName: "fileSize"
        anchors.left: tile.right
        anchors.leftMargin: 10
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 5
        text: file.fileSize
        textFormat: Text.PlainText
        color: file.secondaryColor
        font.family: Typography.family
        font.pixelSize: 12
    }
}

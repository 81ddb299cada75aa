import QtQuick

// Image or video thumbnail. The box's height comes from its width and the stored ratio
// alone, so the row keeps its height while the image loads and never loops on the decode
// size.
Rectangle {
    id: box

    property url thumbnailSource
    property string mediaKind: "image"
    property color placeholderColor: "#18253A"
    property color scrimColor: "#A8020712"
    property color outlineColor: "#1AFFFFFF"
    readonly property bool video: mediaKind === "video"
    property real aspectRatio: 1.6
    readonly property real clampedRatio: Math.max(0.65, Math.min(2.2, aspectRatio))

    implicitWidth: 380
    implicitHeight: Math.round(width / clampedRatio)
    height: implicitHeight
    radius: 14
    color: placeholderColor
    border.width: 1
    border.color: outlineColor
    clip: true

    Image {
        id: preview
        objectName: "mediaImage"
        anchors.fill: parent
        source: box.thumbnailSource
        sourceSize.width: Math.min(1024, Math.max(1, Math.round(box.width * 2)))
        sourceSize.height: Math.min(1024, Math.max(1, Math.round(box.height * 2)))
        fillMode: Image.PreserveAspectFit
        asynchronous: true
        cache: true
        smooth: true
    }

    Rectangle {
        objectName: "mediaPlayBadge"
        visible: box.video
        anchors.centerIn: parent
        width: 48
        height: 48
        radius: 24
        color: box.scrimColor
        border.color: "#55FFFFFF"

        Text {
            anchors.centerIn: parent
            anchors.horizontalCenterOffset: 1
            text: "▶"
            color: "white"
            font.pixelSize: 20
        }
    }
}

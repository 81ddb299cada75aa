import QtQuick
import Quoralin.Orvik

// The quoted message above the composer's text, with its cancel control.
Item {
    id: bar

    property string preview: ""
    property string emptyLabel: "Original message"
    property string cancelLabel: "Cancel reply"
    readonly property alias cancelMouse: cancelReplyMouse
    signal cancelRequested()

    height: 27

    Rectangle {
        x: 5
        anchors.verticalCenter: parent.verticalCenter
        width: 3
        height: 19
        radius: 2
        color: Theme.accent
    }

    Text {
        id: previewLabel
        objectName: "replyPreview"
        anchors.left: parent.left
        anchors.leftMargin: 14
        anchors.right: cancelReply.left
        anchors.rightMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        text: bar.preview !== "" ? bar.preview : bar.emptyLabel
        textFormat: Text.PlainText
        color: Theme.textSecondary
        font.family: Typography.family
        font.pixelSize: 11
        maximumLineCount: 1
        wrapMode: Text.NoWrap
        elide: Text.ElideRight
    }

    Text {
        id: cancelReply
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        text: "×"
        textFormat: Text.PlainText
        font.pixelSize: 18
        color: cancelReplyMouse.activeFocus ? Theme.accent : Theme.textSecondary

        AccessibleMouseArea {
            id: cancelReplyMouse
            objectName: "cancelReplyMouse"
            anchors.fill: parent
            anchors.margins: -7
            accessibleName: bar.cancelLabel
            cursorShape: Qt.PointingHandCursor
            onActivated: bar.cancelRequested()
        }
    }
}

import QtQuick
import Quoralin.Orvik

Rectangle {
    id: avatar
    required property string initials
    property color avatarColor: "#31546d"
    property int labelSize: 16

    width: 46
    height: 46
    radius: height / 2
    color: avatarColor

    Text {
        anchors.centerIn: parent
        text: avatar.initials
        textFormat: Text.PlainText
        color: "#f7fbfc"
        font.family: Typography.family
        font.pixelSize: avatar.labelSize
        font.weight: Font.DemiBold
    }
}

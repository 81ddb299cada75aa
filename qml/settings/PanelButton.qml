import QtQuick
import QtQuick.Controls

// The panel's push button; as a choice button the caller binds `checked` and the look
// follows that binding alone.
Button {
    id: control
    required property var panel

    implicitHeight: 44
    font.pixelSize: 16
    leftPadding: 12
    rightPadding: 12

    contentItem: Text {
        text: control.text
        textFormat: Text.PlainText
        font: control.font
        color: control.checked ? "white" : control.panel.primaryColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        radius: 8
        color: control.checked ? control.panel.accentColor : control.panel.surface2
        border.width: control.activeFocus ? 2 : 0
        border.color: control.panel.accentColor
        opacity: control.enabled ? 1 : 0.5
    }
}

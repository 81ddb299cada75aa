import QtQuick
import QtQuick.Controls

// One-line text field of the settings panel.
TextField {
    id: field
    required property var panel

    font.pixelSize: 16
    color: panel.primaryColor
    placeholderTextColor: panel.secondaryColor
    selectByMouse: true
    padding: 10

    background: Rectangle {
        radius: 8
        color: field.panel.surface2
        border.width: parent.activeFocus ? 2 : 1
        border.color: parent.activeFocus ? field.panel.accentColor : field.panel.lineColor
    }
}

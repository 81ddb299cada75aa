import QtQuick
import QtQuick.Controls
import Quoralin.Orvik

// The label stays at the top of the box; the placeholder only feeds the label and the
// accessible name and is never drawn itself.
TextField {
    id: field
    property string labelText: placeholderText

    Accessible.name: labelText
    color: Theme.textPrimary
    placeholderTextColor: "transparent"
    selectionColor: Theme.accent
    selectedTextColor: Theme.surface0
    font.family: Typography.family
    font.pixelSize: 14
    leftPadding: 16
    rightPadding: 16
    topPadding: 24
    bottomPadding: 8

    Text {
        objectName: "fieldLabel"
        x: field.leftPadding
        y: 6
        width: field.width - field.leftPadding - field.rightPadding
        text: field.labelText
        textFormat: Text.PlainText
        visible: field.labelText !== ""
        color: Theme.textSecondary
        font.pixelSize: 12
        elide: Text.ElideRight
    }

    background: Rectangle {
        radius: 11
        color: Theme.surface1
        border.width: field.activeFocus ? 2 : 1
        border.color: field.activeFocus ? Theme.accent : Theme.line
        Behavior on border.color {
            enabled: !Theme.reducedMotion
            ColorAnimation { duration: 140 }
        }
    }
}

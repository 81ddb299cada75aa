import QtQuick
import QtQuick.Controls
import Quoralin.Orvik

Button {
    id: control

    implicitHeight: 48
    height: 48
    font.family: Typography.family
    font.pixelSize: 14
    font.weight: Font.DemiBold
    palette.buttonText: enabled ? Theme.accentForeground : Theme.textSecondary

    background: Rectangle {
        radius: 11
        color: !control.enabled ? Theme.surface2
             : (control.down || control.hovered) ? Theme.accentDark : Theme.accent
        border.width: control.visualFocus ? 2 : 0
        border.color: Theme.textPrimary
        Behavior on color {
            enabled: !Theme.reducedMotion
            ColorAnimation { duration: 120 }
        }
    }

    contentItem: Text {
        text: control.text
        textFormat: Text.PlainText
        color: control.palette.buttonText
        font: control.font
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}

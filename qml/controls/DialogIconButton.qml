import QtQuick
import QtQuick.Controls
import Quoralin.Orvik

Button {
    id: control
    required property string iconName

    implicitWidth: 44
    implicitHeight: 44
    padding: 0

    contentItem: Item {
        Image {
            anchors.centerIn: parent
            width: Theme.headerIconSize
            height: Theme.headerIconSize
            sourceSize.width: Theme.headerIconSize
            sourceSize.height: Theme.headerIconSize
            source: Theme.headerIcon(control.iconName)
        }
    }

    background: Rectangle {
        radius: 8
        color: control.down || control.hovered ? Theme.surface2 : "transparent"
        border.width: control.activeFocus ? 2 : 0
        border.color: Theme.accent
    }
}

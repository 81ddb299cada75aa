import QtQuick
import QtQuick.Controls.Basic

// The button beside a bubble that asks for the message's actions. It is always there and
// only turns transparent, so pointing at its place shows it and nothing is made or dropped
// while the pointer crosses the timeline.
Rectangle {
    id: button

    property bool rowHovered: false
    property url iconSource
    property string label: "Message actions"
    property color hoverColor: "#17212B"
    property color restColor: "#18253A"
    property color lineColor: "#25334A"
    readonly property alias area: actionMouse

    signal requested()

    width: 36
    height: 36
    radius: 12
    color: actionMouse.containsMouse ? hoverColor : restColor
    border.color: lineColor
    opacity: rowHovered || actionMouse.containsMouse || actionMouse.activeFocus ? 1 : 0

    Image {
        objectName: "messageActionsIcon"
        anchors.centerIn: parent
        width: 22
        height: 22
        sourceSize.width: 22
        sourceSize.height: 22
        source: button.iconSource
    }

    MouseArea {
        id: actionMouse
        objectName: "messageActionsMouse"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        activeFocusOnTab: false
        Accessible.role: Accessible.Button
        Accessible.name: button.label
        Accessible.onPressAction: button.requested()
        ToolTip.visible: containsMouse
        ToolTip.text: button.label
        ToolTip.delay: 0
        onClicked: button.requested()
        Keys.onPressed: event => {
            if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space
                    || event.key === Qt.Key_Menu
                    || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
                button.requested()
                event.accepted = true
            } else {
                event.accepted = false
            }
        }
    }
}

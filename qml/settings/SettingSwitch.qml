import QtQuick
import QtQuick.Controls

// A settings row: title, description and a switch. It only shows `checked`; every user
// action asks for a value through `toggled` and the page writes the preference.
Rectangle {
    id: row
    required property var panel
    property string title: ""
    property string description: ""
    property bool checked: false
    signal toggled(bool value)

    function request() { row.toggled(!row.checked) }

    width: parent ? parent.width : 500
    implicitHeight: Math.max(60, settingCopy.implicitHeight + 24)
    height: implicitHeight
    radius: 10
    color: settingMouse.containsMouse ? panel.surface2 : "transparent"
    border.width: settingMouse.activeFocus ? 2 : 0
    border.color: panel.accentColor

    Column {
        id: settingCopy
        anchors.left: parent.left
        anchors.leftMargin: 14
        anchors.right: control.left
        anchors.rightMargin: 18
        anchors.verticalCenter: parent.verticalCenter
        spacing: 3

        Text {
            width: parent.width
            text: row.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: row.panel.primaryColor
            font.pixelSize: 16
            font.weight: Font.Medium
        }
        Text {
            width: parent.width
            text: row.description
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: row.panel.secondaryColor
            font.pixelSize: 14
        }
    }

    // The switch comes first in the tab chain, then the row's own area.
    Switch {
        id: control
        objectName: "settingSwitchControl"
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        implicitWidth: 48
        implicitHeight: 48
        padding: 0
        checked: row.checked
        Accessible.name: row.title
        Accessible.description: row.description

        indicator: Rectangle {
            x: 2
            y: 11
            width: 44
            height: 26
            radius: 13
            color: control.checked ? row.panel.accentColor : row.panel.lineColor
            border.width: control.activeFocus ? 2 : 0
            border.color: row.panel.primaryColor

            Rectangle {
                objectName: "settingSwitchKnob"
                y: 3
                x: control.checked ? 21 : 3
                width: 20
                height: 20
                radius: 10
                color: "white"
                Behavior on x {
                    NumberAnimation { duration: row.panel.backend && row.panel.backend.reduced_motion === true ? 0 : 180 }
                }
            }
        }
        contentItem: Item {}

        // The switch turns over at once; afterwards it follows the row again, so a value the
        // backend did not take is not left showing.
        onToggled: {
            const value = control.checked
            row.toggled(value)
            control.checked = Qt.binding(function () { return row.checked })
        }
    }

    MouseArea {
        id: settingMouse
        objectName: "settingSwitchRow"
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.right: parent.right
        anchors.rightMargin: 64
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        activeFocusOnTab: true
        Accessible.role: Accessible.CheckBox
        Accessible.name: row.title
        Accessible.checked: row.checked
        Accessible.onPressAction: row.request()
        onClicked: row.request()
        Keys.onPressed: function (event) {
            if (event.key === Qt.Key_Space || event.key === Qt.Key_Return) {
                event.accepted = true
                row.request()
            }
        }
    }
}

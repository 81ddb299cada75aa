import QtQuick
import QtQuick.Controls
import Quoralin.Orvik

// Confirms deleting one own message. The message is named by its event id (host's
// deleteMessageEventId), so a timeline reload meanwhile cannot change which one goes.
Popup {
    id: popup
    required property var backend
    required property var host

    function tr(russian, english) { return WindowText.pick(backend.language, russian, english) }

    function confirm() {
        backend.delete_message_by_id(host.deleteMessageEventId)
        host.deleteMessageEventId = ""
        popup.close()
    }

    modal: true
    focus: true
    width: 360
    height: 178
    x: Math.round(((parent ? parent.width : 0) - width) / 2)
    y: Math.round(((parent ? parent.height : 0) - height) / 2)
    padding: 22
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    enter: null
    exit: null

    background: Rectangle {
        radius: 14
        color: Theme.surface1
        border.color: Theme.line
    }

    Column {
        anchors.fill: parent
        spacing: 14

        Text {
            width: parent.width
            text: popup.tr("Удалить сообщение?", "Delete message?")
            color: Theme.textPrimary
            font.family: Typography.family
            font.pixelSize: 17
            font.weight: Font.DemiBold
            elide: Text.ElideRight
        }

        Text {
            width: parent.width
            text: popup.tr("Оно исчезнет из чата у всех участников.", "It will disappear from the chat for every participant.")
            color: Theme.textSecondary
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            font.family: Typography.family
            font.pixelSize: 12
        }

        Row {
            anchors.right: parent.right
            spacing: 10

            Button {
                objectName: "deleteCancel"
                text: popup.tr("Отмена", "Cancel")
                onClicked: popup.close()
            }

            Button {
                id: deleteButton
                objectName: "deleteConfirm"
                text: popup.tr("Удалить", "Delete")
                background: Rectangle {
                    radius: 8
                    color: deleteButton.down ? "#b73f4e" : "#d95361"
                }
                contentItem: Text {
                    text: deleteButton.text
                    color: "white"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                }
                onClicked: popup.confirm()
            }
        }
    }
}

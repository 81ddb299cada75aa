import QtQuick
import QtQuick.Controls
import Quoralin.Orvik

// Confirms deleting one own message. The message is named by its event id (host's
// deleteMessageEventId), so a timeline reload meanwhile cannot change which one goes.
Popup {
    id: popup

    // Both buttons share one shape and size; only the colour tells them apart.
    component DialogButton: Button {
        id: dialogButton
        property color fill: Theme.surface3
        property color pressedFill: Theme.surface2
        property color textColor: Theme.textPrimary
        implicitWidth: Math.max(112, contentItem.implicitWidth + 32)
        implicitHeight: 38
        background: Rectangle {
            radius: 8
            color: dialogButton.down ? dialogButton.pressedFill : dialogButton.fill
            border.width: dialogButton.visualFocus ? 2 : 0
            border.color: Theme.accent
        }
        contentItem: Text {
            text: dialogButton.text
            color: dialogButton.textColor
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            font.family: Typography.family
            font.pixelSize: 13
            font.weight: Font.DemiBold
        }
    }

    required property ChatBackend backend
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
            objectName: "deleteConsequence"
            width: parent.width
            // Notes are kept on this device only: nobody else ever had them.
            text: popup.backend.selected_kind === "notes"
                  ? popup.tr("Заметка исчезнет с этого устройства.", "The note will be removed from this device.")
                  : popup.tr("Оно исчезнет из чата у всех участников.", "It will disappear from the chat for every participant.")
            color: Theme.textSecondary
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            font.family: Typography.family
            font.pixelSize: 12
        }

        Row {
            anchors.right: parent.right
            spacing: 10

            DialogButton {
                objectName: "deleteCancel"
                text: popup.tr("Отмена", "Cancel")
                onClicked: popup.close()
            }

            DialogButton {
                id: deleteButton
                objectName: "deleteConfirm"
                text: popup.tr("Удалить", "Delete")
                fill: "#d95361"
                pressedFill: "#b73f4e"
                textColor: "white"
                onClicked: popup.confirm()
            }
        }
    }
}

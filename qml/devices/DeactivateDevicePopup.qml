import QtQuick
import QtQuick.Controls
import Quoralin.Orvik

// Asks before a device is deactivated, naming it: the loss cannot be undone, and the system's
// own check may pass without a question (it lets root through). The device is named by its id,
// so a list replaced meanwhile cannot change which one goes.
Popup {
    id: popup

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
    property string deviceId: ""
    property string deviceName: ""

    function tr(russian, english) { return WindowText.pick(backend.language, russian, english) }
    function ask(id, name) {
        deviceId = id
        deviceName = name
        open()
    }
    function confirm() {
        const id = deviceId
        deviceId = ""
        close()
        backend.deactivate_account_device(id)
    }

    parent: Overlay.overlay
    modal: true
    focus: true
    width: Math.min(420, (parent ? parent.width : 460) - 40)
    height: content.implicitHeight + 2 * padding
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
        id: content
        width: parent.width
        spacing: 14

        Text {
            objectName: "deactivateTitle"
            width: parent.width
            text: popup.tr("Деактивировать «%1»?", "Deactivate “%1”?").arg(popup.deviceName)
            textFormat: Text.PlainText
            color: Theme.textPrimary
            font.family: Typography.family
            font.pixelSize: 17
            font.weight: Font.DemiBold
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        Text {
            objectName: "deactivateText"
            width: parent.width
            text: popup.tr("Устройство «%1» потеряет доступ к аккаунту: оно больше не сможет отправлять и получать сообщения. Отменить это нельзя — вернуть устройство можно, только подключив его заново.",
                           "“%1” will lose access to the account: it can no longer send or receive messages. This cannot be undone; the device can only come back by being linked again.").arg(popup.deviceName)
            textFormat: Text.PlainText
            color: Theme.textSecondary
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            font.family: Typography.family
            font.pixelSize: 13
        }

        Row {
            anchors.right: parent.right
            spacing: 10

            DialogButton {
                objectName: "deactivateCancel"
                text: popup.tr("Отмена", "Cancel")
                onClicked: popup.close()
            }

            DialogButton {
                objectName: "deactivateConfirm"
                text: popup.tr("Деактивировать", "Deactivate")
                fill: "#d95361"
                pressedFill: "#b73f4e"
                textColor: "white"
                onClicked: popup.confirm()
            }
        }
    }
}

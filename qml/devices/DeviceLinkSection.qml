import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quoralin.Orvik

// The lower part of the devices popup: issues a one-time link code for a new device, shows
// the backend's link state and the eight words to compare. The code, the words and the state
// come from the server and the other device, so they are plain text.
ColumnLayout {
    id: section
    required property var popup
    readonly property var backend: popup.backend
    readonly property alias nameField: linkDeviceName
    readonly property alias platformField: linkDevicePlatform

    Layout.fillWidth: true
    spacing: 10

    Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: Theme.line }

    Text {
        Layout.fillWidth: true
        text: section.popup.tr("Подключить устройство", "Connect device")
        textFormat: Text.PlainText
        color: Theme.textPrimary
        font.pixelSize: 16
        font.weight: Font.DemiBold
    }
    Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: section.popup.tr("Новое устройство получит доступ к аккаунту и будущим зашифрованным сообщениям. Старые сообщения не переносятся. Потеря всех доверенных устройств не восстанавливается.",
                               "The new device joins this account and receives future encrypted messages. Old messages are not transferred. Losing every trusted device is not recoverable.")
        textFormat: Text.PlainText
        color: Theme.textSecondary
        font.pixelSize: 12
    }
    // A plain row: a layout hidden while its texts change (a language switch, a window
    // resize) keeps their old widths and cuts the button's label when shown again.
    Row {
        id: inputRow
        Layout.fillWidth: true
        Layout.preferredHeight: Math.max(linkDeviceName.implicitHeight, createCode.implicitHeight)
        spacing: 5
        TextField {
            id: linkDeviceName
            objectName: "linkDeviceName"
            width: Math.max(0, inputRow.width - linkDevicePlatform.width - createCode.width - 2 * inputRow.spacing)
            placeholderText: section.popup.tr("Название нового устройства", "New device name")
            maximumLength: 80
            Accessible.name: placeholderText
        }
        TextField {
            id: linkDevicePlatform
            objectName: "linkDevicePlatform"
            width: 180
            maximumLength: 40
            text: Qt.platform.os
            Accessible.name: section.popup.tr("Платформа", "Platform")
        }
        Button {
            id: createCode
            objectName: "linkCreateCode"
            width: implicitWidth
            text: section.popup.tr("Создать код", "Create code")
            enabled: section.backend.device_trust_state === "verified" && section.backend.device_link_state !== "creating"
            onClicked: section.backend.begin_device_link(linkDeviceName.text, linkDevicePlatform.text)
        }
    }
    TextArea {
        objectName: "linkCode"
        Layout.fillWidth: true
        visible: section.backend.device_link_code !== ""
        text: section.backend.device_link_code
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: false
        selectByKeyboard: false
        wrapMode: TextEdit.WrapAnywhere
        color: Theme.textPrimary
        Accessible.name: section.popup.tr("Одноразовый код подключения", "One-time device link code")
    }
    RowLayout {
        Layout.fillWidth: true
        visible: section.backend.device_link_code !== ""
        Button {
            objectName: "linkCancel"
            text: section.popup.tr("Отменить подключение", "Cancel link")
            onClicked: section.backend.cancel_device_link()
        }
        Text {
            objectName: "linkState"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignRight
            text: section.backend.device_link_state
            textFormat: Text.PlainText
            color: Theme.textSecondary
        }
    }
    Rectangle {
        objectName: "linkWordCard"
        Layout.fillWidth: true
        Layout.preferredHeight: 112
        visible: section.backend.device_link_state === "sas_pending"
        radius: 10
        color: Theme.surface2
        border.width: 1
        border.color: Theme.accent
        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 12
            Text {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: section.popup.tr("Сравните код на обоих устройствах. Подтверждайте только при полном совпадении.",
                                       "Compare the code on both devices. Confirm only if every word matches.")
                textFormat: Text.PlainText
                color: Theme.textPrimary
            }
            Text {
                objectName: "linkWords"
                Layout.fillWidth: true
                wrapMode: Text.WrapAnywhere
                text: section.backend.device_link_sas
                textFormat: Text.PlainText
                color: Theme.accent
                font.bold: true
            }
            // The card and a plain button share one fill: the confirming button stands out in the accent.
            Button {
                objectName: "linkApprove"
                palette.button: Theme.accent
                palette.buttonText: "#FFFFFF"
                text: section.popup.tr("Коды совпадают", "Codes match")
                onClicked: section.backend.approve_device_link()
            }
        }
    }
}

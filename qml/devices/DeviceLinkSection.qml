import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quoralin.Orvik

// The lower part of the devices popup: issues a one-time link code for a new device, shows
// the link's state in words and the eight words to compare. The code and the words come from
// the server and the other device, so they are plain text.
ColumnLayout {
    id: section
    required property var popup
    readonly property ChatBackend backend: popup.backend
    readonly property alias nameField: linkDeviceName
    readonly property alias platformField: linkDevicePlatform
    readonly property alias wordCard: wordCard
    readonly property alias approveButton: approveButton

    // The link's state as a sentence of the window's language; nothing for the states that
    // show nothing (before a link, once it is done). The timer and the card test the raw value.
    function stateText(linkState) {
        const tr = section.popup.tr
        switch (linkState) {
        case "creating": return tr("Создаём код…", "Creating a code…")
        case "pending": return tr("Введите этот код на новом устройстве. Он действует 2 минуты.",
                                  "Enter this code on the new device. It is valid for 2 minutes.")
        case "claimed": return tr("Новое устройство ввело код. Устанавливаем защищённое соединение…",
                                  "The new device entered the code. Securing the connection…")
        case "sas_pending": return tr("Новое устройство на связи. Сравните слова ниже.",
                                      "The new device is connected. Compare the words below.")
        case "approving": return tr("Ждём подтверждения на новом устройстве…", "Waiting for the new device to confirm…")
        case "approved":
        case "key_setup": return tr("Передаём ключи новому устройству…", "Handing the keys to the new device…")
        case "cancelling": return tr("Отменяем подключение…", "Cancelling the link…")
        case "cancelled": return tr("Подключение отменено.", "The link was cancelled.")
        case "expired": return tr("Срок действия кода истёк, он больше не подойдёт. Создайте новый код.",
                                  "The code has expired and will no longer work. Create a new code.")
        case "device_limit_reached": return tr("У аккаунта уже два активных устройства — это предел. Деактивируйте одно из них выше, чтобы подключить новое.",
                                               "The account already has two active devices, the limit. Deactivate one of them above to connect a new one.")
        case "status_unknown": return tr("Не удалось узнать состояние подключения. Проверьте соединение с сервером.",
                                         "Could not check the link. Check the connection to the server.")
        case "presence_unavailable": return tr("Личность не подтверждена, поэтому новый код не создан.",
                                               "Your identity was not confirmed, so no new code was made.")
        case "unavailable": return tr("Подключение недоступно: это устройство не вошло в аккаунт.",
                                      "Linking is unavailable: this device is not signed in to the account.")
        case "error": return tr("Не удалось подключить устройство. Создайте новый код и попробуйте снова.",
                                "The device could not be connected. Create a new code and try again.")
        default: return ""
        }
    }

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
        Item { Layout.fillWidth: true }
    }
    // Also without a code: an expired code, the device limit or a failure before any code
    // are told here.
    Text {
        objectName: "linkState"
        Layout.fillWidth: true
        visible: text !== ""
        wrapMode: Text.Wrap
        text: section.stateText(section.backend.device_link_state)
        textFormat: Text.PlainText
        color: ["expired", "device_limit_reached", "status_unknown", "presence_unavailable", "unavailable", "error"]
               .indexOf(section.backend.device_link_state) >= 0 ? Theme.textPrimary : Theme.textSecondary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    // A new device starts with a name of its own: the field empties once a link is done.
    Connections {
        target: section.backend
        function onDevice_link_stateChanged() {
            if (section.backend.device_link_state === "consumed") linkDeviceName.text = ""
        }
    }
    Rectangle {
        id: wordCard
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
                id: approveButton
                objectName: "linkApprove"
                palette.button: Theme.accent
                palette.buttonText: "#FFFFFF"
                text: section.popup.tr("Коды совпадают", "Codes match")
                onClicked: section.backend.approve_device_link()
            }
        }
    }
}

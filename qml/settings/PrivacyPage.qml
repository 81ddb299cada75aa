import QtQuick
import Quoralin.Orvik

// Screenshots and a word on end-to-end encryption.
Item {
    id: page
    required property var panel
    readonly property ChatBackend backend: panel.backend

    visible: panel.currentPage === "privacy"
    width: parent ? parent.width : 0
    height: visible ? privacyColumn.implicitHeight : 0

    Column {
        id: privacyColumn
        width: parent.width
        spacing: 12

        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: page.panel.tr("Приватность и безопасность", "Privacy and security")
            textFormat: Text.PlainText
            color: page.panel.primaryColor
            font.pixelSize: 22
            font.weight: Font.DemiBold
        }
        Rectangle {
            width: parent.width
            height: screenshotSwitch.implicitHeight
            radius: 12
            color: page.panel.surface1
            border.width: 1
            border.color: page.panel.lineColor
            SettingSwitch {
                id: screenshotSwitch
                objectName: "screenshotSwitch"
                panel: page.panel
                width: parent.width
                title: page.panel.tr("Разрешать скриншоты", "Allow screenshots")
                description: page.panel.tr("Применяется ко всем экранам приложения", "Applies to all app screens")
                checked: page.backend.screenshots_allowed
                onToggled: function (value) { page.backend.update_preference("screenshots_allowed", value) }
            }
        }
        Rectangle {
            width: parent.width
            height: encryptionCopy.implicitHeight + 28
            radius: 12
            color: page.panel.surface1
            border.width: 1
            border.color: page.panel.lineColor
            Column {
                id: encryptionCopy
                x: 14
                y: 14
                width: parent.width - 28
                spacing: 5
                Text {
                    text: page.panel.tr("Сквозное шифрование", "End-to-end encryption")
                    textFormat: Text.PlainText
                    color: page.panel.primaryColor
                    font.pixelSize: 16
                    font.weight: Font.Medium
                }
                Text {
                    width: parent.width
                    text: page.panel.tr("Сообщения шифруются на устройстве. Сравните код безопасности с собеседником.",
                                        "Messages are encrypted on your device. Compare the safety code with your contact.")
                    textFormat: Text.PlainText
                    color: page.panel.secondaryColor
                    font.pixelSize: 14
                    wrapMode: Text.Wrap
                }
            }
        }
    }
}

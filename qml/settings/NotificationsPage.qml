import QtQuick
import Quoralin.Orvik

// Notifications of new messages and their previews.
Item {
    id: page
    required property var panel
    readonly property ChatBackend backend: panel.backend

    visible: panel.currentPage === "notifications"
    width: parent ? parent.width : 0
    height: visible ? notificationColumn.implicitHeight : 0

    Column {
        id: notificationColumn
        width: parent.width
        spacing: 10

        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: page.panel.tr("Уведомления и звуки", "Notifications and sounds")
            textFormat: Text.PlainText
            color: page.panel.primaryColor
            font.pixelSize: 22
            font.weight: Font.DemiBold
        }
        SectionTitle { panel: page.panel; text: page.panel.tr("Сообщения", "Messages") }
        Rectangle {
            width: parent.width
            height: notificationOptions.implicitHeight + 4
            radius: 12
            color: page.panel.surface1
            border.width: 1
            border.color: page.panel.lineColor
            Column {
                id: notificationOptions
                x: 2
                y: 2
                width: parent.width - 4
                SettingSwitch {
                    objectName: "notificationsSwitch"
                    panel: page.panel
                    title: page.panel.tr("Уведомления", "Notifications")
                    description: page.panel.tr("Показывать новые сообщения", "Show new messages")
                    checked: page.backend.notifications_enabled
                    onToggled: function (value) { page.backend.update_preference("notifications_enabled", value) }
                }
                SettingSwitch {
                    objectName: "previewsSwitch"
                    panel: page.panel
                    title: page.panel.tr("Текст сообщения", "Message previews")
                    description: page.panel.tr("Показывать содержимое в уведомлении", "Show message content in notifications")
                    checked: page.backend.notification_previews
                    onToggled: function (value) { page.backend.update_preference("notification_previews", value) }
                }
            }
        }
    }
}

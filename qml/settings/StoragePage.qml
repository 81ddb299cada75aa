import QtQuick
import Quoralin.Orvik

// Automatic media download and a note on local files.
Item {
    id: page
    required property var panel
    readonly property ChatBackend backend: panel.backend

    visible: panel.currentPage === "storage"
    width: parent ? parent.width : 0
    height: visible ? storageColumn.implicitHeight : 0

    Column {
        id: storageColumn
        width: parent.width
        spacing: 12

        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: page.panel.tr("Хранилище и данные", "Storage and data")
            textFormat: Text.PlainText
            color: page.panel.primaryColor
            font.pixelSize: 22
            font.weight: Font.DemiBold
        }
        Rectangle {
            width: parent.width
            height: mediaDownloadSwitch.implicitHeight
            radius: 12
            color: page.panel.surface1
            border.width: 1
            border.color: page.panel.lineColor
            SettingSwitch {
                id: mediaDownloadSwitch
                objectName: "mediaDownloadSwitch"
                panel: page.panel
                width: parent.width
                title: page.panel.tr("Автозагрузка медиа", "Download media automatically")
                description: page.panel.tr("Загружать изображения, видео и голосовые при открытии",
                                           "Download images, videos and voice messages when opened")
                checked: page.backend.auto_download_media
                onToggled: function (value) { page.backend.update_preference("auto_download_media", value) }
            }
        }
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: page.panel.tr("Файлы очереди и расшифрованный медиакэш остаются локальными и удаляются системой хранения приложения.",
                                "Queued files and decrypted media stay on this device and are managed by the app storage system.")
            textFormat: Text.PlainText
            color: page.panel.secondaryColor
            font.pixelSize: 12
        }
    }
}

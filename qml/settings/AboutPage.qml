import QtQuick

// Product title, version, a line on what it is and the website.
Item {
    id: page
    required property var panel

    visible: panel.currentPage === "about"
    width: parent ? parent.width : 0
    height: visible ? aboutColumn.implicitHeight : 0

    Column {
        id: aboutColumn
        width: parent.width
        spacing: 14

        Text {
            text: "Quoralin"
            textFormat: Text.PlainText
            color: page.panel.primaryColor
            font.pixelSize: 24
            font.bold: true
        }
        Text {
            objectName: "aboutVersion"
            text: page.panel.tr("Версия ", "Version ") + page.panel.version
            textFormat: Text.PlainText
            color: page.panel.secondaryColor
            font.pixelSize: 13
        }
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: page.panel.tr("Защищённый мессенджер с офлайн-очередью, синхронизацией устройств и локальной обработкой медиа.",
                                "A private messenger with an offline queue, device sync and local media processing.")
            textFormat: Text.PlainText
            color: page.panel.secondaryColor
            font.pixelSize: 13
        }
        PanelButton {
            objectName: "openWebsite"
            panel: page.panel
            text: page.panel.tr("Открыть сайт", "Open website")
            onClicked: page.panel.urlOpener.openUrlExternally(page.panel.websiteUrl)
        }
    }
}

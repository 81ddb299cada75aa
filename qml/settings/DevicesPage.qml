import QtQuick

// Hands over to the devices popup, which the panel's host opens.
Item {
    id: page
    required property var panel

    visible: panel.currentPage === "devices"
    width: parent ? parent.width : 0
    height: visible ? deviceColumn.implicitHeight : 0

    Column {
        id: deviceColumn
        width: parent.width
        spacing: 14

        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: page.panel.tr("Устройства", "Devices")
            textFormat: Text.PlainText
            color: page.panel.primaryColor
            font.pixelSize: 22
            font.weight: Font.DemiBold
        }
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: page.panel.tr("Управляйте активными подключениями и переносом зашифрованной истории.",
                                "Manage active devices and encrypted history transfers.")
            textFormat: Text.PlainText
            color: page.panel.secondaryColor
        }
        PanelButton {
            objectName: "openDevices"
            panel: page.panel
            width: 220
            height: 44
            text: page.panel.tr("Открыть устройства", "Manage devices")
            onClicked: page.panel.devicesRequested()
        }
    }
}

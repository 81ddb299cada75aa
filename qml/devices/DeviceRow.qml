import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quoralin.Orvik

// One account device. Every text in it comes from the server or another device, so all of
// it is shown as plain text.
Rectangle {
    id: row
    required property var popup
    required property int index
    // The parsed entry; an empty object for an index the list no longer has.
    required property var entry

    function present(value) { return value !== undefined && value !== null && value !== "" }
    readonly property bool current: entry.current === true
    // This device, once its session was refused, is no longer the account's, whatever the list
    // last verified said.
    readonly property string deviceState: current && popup.backend.session_revoked === true ? "revoked"
                                          : present(entry.state) ? String(entry.state) : ""
    readonly property string shownName: present(entry.name) ? String(entry.name) : popup.tr("Неизвестное устройство", "Unknown device")

    function stateText() {
        switch (deviceState) {
        case "active": return popup.tr("Активно", "Active")
        case "revoked": return popup.tr("Деактивировано", "Deactivated")
        case "security_blocked": return popup.tr("Доступ заблокирован", "Access blocked")
        default: return popup.tr("Настройка не завершена", "Setup incomplete")
        }
    }
    function dotColor() {
        switch (deviceState) {
        case "active": return "#62d5a7"
        case "revoked": return "#ff6b7a"
        default: return "#ffbf69"
        }
    }

    Layout.fillWidth: true
    Layout.preferredHeight: 82
    radius: 10
    color: Theme.surface2
    border.width: 1
    border.color: current ? Theme.accent : Theme.line

    RowLayout {
        anchors.fill: parent
        anchors.margins: 14
        spacing: 12

        Rectangle {
            objectName: "deviceDot"
            width: 10
            height: 10
            radius: 5
            color: row.dotColor()
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 3
            Text {
                objectName: "deviceName"
                Layout.fillWidth: true
                text: row.shownName
                      + (row.current ? row.popup.tr(" · Это устройство", " · This device") : "")
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Theme.textPrimary
                font.pixelSize: 14
                font.weight: row.current ? Font.DemiBold : Font.Normal
            }
            Text {
                objectName: "deviceDetail"
                text: (row.present(row.entry.platform) ? String(row.entry.platform) : "unknown") + " · " + row.stateText()
                textFormat: Text.PlainText
                color: Theme.textSecondary
                font.pixelSize: 12
            }
        }
        Button {
            objectName: "deviceDeactivate"
            // A device removed from the account can deactivate nothing.
            visible: !row.current && row.deviceState === "active" && row.popup.backend.session_revoked !== true
            enabled: row.popup.backend.device_trust_state !== "deactivating"
            text: row.popup.tr("Деактивировать", "Deactivate")
            Accessible.description: row.popup.tr("Деактивация станет доступна после подтверждения личности.",
                                                 "Deactivation requires identity confirmation.")
            onClicked: row.popup.askDeactivation(row.present(row.entry.device_id) ? String(row.entry.device_id) : "", row.shownName)
        }
    }
}

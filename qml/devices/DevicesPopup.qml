import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quoralin.Orvik

// The account's devices under the state of the trust chain, deactivation of another device
// and the issuing side of linking a new one. Each opening refreshes the list.
Popup {
    id: devicesPopup
    required property ChatBackend backend
    // The window: its size.
    required property var host
    readonly property alias linkSection: linkSection
    readonly property alias linkPoll: linkPoll
    readonly property alias deactivateAsk: deactivateAsk
    readonly property alias deviceScroll: deviceScroll
    // A link that waits for the other device or the server.
    readonly property bool linkUnderWay: {
        const state = devicesPopup.backend.device_link_state
        return state === "pending" || state === "claimed" || state === "approved" || state === "key_setup"
    }

    // Rows read their entries again at every list replacement and at the end of every
    // refresh or deactivation, also when the count stays the same.
    property int listRevision: 0
    Connections {
        target: devicesPopup.backend
        function onAccount_device_countChanged() { devicesPopup.listRevision += 1 }
        function onDevice_trust_stateChanged() { devicesPopup.listRevision += 1 }
    }

    function tr(russian, english) { return WindowText.pick(backend.language, russian, english) }
    function entryAt(index, revision) {
        const text = String(backend.account_device_at(index))
        if (text === "") return ({})
        try {
            const value = JSON.parse(text)
            return value !== null && typeof value === "object" ? value : ({})
        } catch (e) {
            return ({})
        }
    }

    // Asked in the window first, naming the device: the system's check may let it through unasked.
    function askDeactivation(deviceId, name) { deactivateAsk.ask(deviceId, name) }
    DeactivateDevicePopup { id: deactivateAsk; backend: devicesPopup.backend }

    function trustText() {
        switch (backend.device_trust_state) {
        case "verified": return tr("Цепочка доверия подтверждена ✓", "Device trust chain verified ✓")
        case "loading": return tr("Проверяем цепочку доверия…", "Verifying device trust chain…")
        case "fork":
        case "rollback": return tr("Обнаружен конфликт цепочки доверия", "Device trust chain conflict")
        default: return tr("Показаны последние проверенные данные", "Showing last verified data")
        }
    }
    function trustColor() {
        switch (backend.device_trust_state) {
        case "verified": return "#62d5a7"
        case "fork":
        case "rollback": return "#ff6b7a"
        default: return Theme.textSecondary
        }
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(760, host.width - 40)
    height: Math.min(640, host.height - 40)
    modal: true
    padding: 0
    closePolicy: Popup.CloseOnEscape
    enter: null
    exit: null

    onOpened: {
        backend.refresh_account_devices()
        if (backend.device_link_state === "sas_pending") revealWords.restart()
    }

    // Scrolls the column so the words and "Codes match" are in view: below the device rows they
    // may start under the popup's edge. Waits a moment for the layout to place the card.
    function revealWordCard() {
        const flick = deviceScroll.contentItem
        const card = linkSection.wordCard
        if (!flick || !card.visible) return
        const bottom = card.mapToItem(flick.contentItem, 0, card.height).y + 8
        const top = card.mapToItem(flick.contentItem, 0, 0).y
        const maxY = Math.max(0, flick.contentHeight - flick.height)
        if (bottom > flick.contentY + flick.height)
            flick.contentY = Math.min(maxY, Math.max(0, Math.min(top, bottom - flick.height)))
    }
    Timer { id: revealWords; interval: 50; onTriggered: devicesPopup.revealWordCard() }
    Connections {
        target: devicesPopup.backend
        function onDevice_link_stateChanged() {
            if (devicesPopup.backend.device_link_state === "sas_pending" && devicesPopup.opened) revealWords.restart()
        }
    }

    background: Rectangle {
        color: Theme.surface1
        border.width: 1
        border.color: Theme.line
        radius: 12
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 22
        spacing: 14

        RowLayout {
            Layout.fillWidth: true
            Text {
                text: devicesPopup.tr("Устройства", "Devices")
                textFormat: Text.PlainText
                color: Theme.textPrimary
                font.pixelSize: 22
                font.weight: Font.DemiBold
            }
            // Takes what the title leaves and wraps there: the longer states do not fit a compact window.
            Text {
                objectName: "deviceTrustState"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignRight
                wrapMode: Text.Wrap
                text: devicesPopup.trustText()
                textFormat: Text.PlainText
                color: devicesPopup.trustColor()
                font.pixelSize: 12
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Rectangle {
                Layout.preferredWidth: 44
                Layout.preferredHeight: 44
                radius: 12
                color: closeArea.containsMouse ? Theme.surface3 : "transparent"
                Image {
                    objectName: "devicesCloseIcon"
                    anchors.centerIn: parent
                    width: 18
                    height: 18
                    sourceSize.width: 18
                    sourceSize.height: 18
                    // The white cross would vanish on the light surface: the close icon follows the theme.
                    source: Theme.headerIcon("close")
                }
                AccessibleMouseArea {
                    id: closeArea
                    objectName: "devicesClose"
                    anchors.fill: parent
                    hoverEnabled: true
                    accessibleName: devicesPopup.tr("Закрыть устройства", "Close devices")
                    onActivated: devicesPopup.close()
                }
            }
        }

        Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: Theme.line }

        ScrollView {
            id: deviceScroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: availableWidth

            ColumnLayout {
                width: devicesPopup.availableWidth - 44
                spacing: 10

                // Removed from the account, this device manages nothing: said instead of buttons that would fail.
                Text {
                    objectName: "devicesRevoked"
                    Layout.fillWidth: true
                    visible: devicesPopup.backend.session_revoked === true
                    wrapMode: Text.Wrap
                    text: devicesPopup.tr("Это устройство отключено от аккаунта. Устройствами аккаунта и подключением новых можно управлять только с активного устройства.",
                                          "This device was removed from the account. The account's devices, and linking new ones, can be managed only from an active device.")
                    textFormat: Text.PlainText
                    color: Theme.textPrimary
                    font.pixelSize: 13
                }
                Text {
                    objectName: "devicesEmpty"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    visible: devicesPopup.backend.account_device_count === 0
                    text: devicesPopup.backend.device_trust_state === "loading"
                          ? devicesPopup.tr("Загружаем устройства…", "Loading devices…")
                          : devicesPopup.tr("Нет проверенных данных об устройствах.", "No verified device data.")
                    textFormat: Text.PlainText
                    color: Theme.textSecondary
                }
                Repeater {
                    id: deviceRows
                    objectName: "deviceRows"
                    model: devicesPopup.backend.account_device_count
                    delegate: DeviceRow {
                        popup: devicesPopup
                        entry: devicesPopup.entryAt(index, devicesPopup.listRevision)
                    }
                }
                DeviceLinkSection {
                    id: linkSection
                    popup: devicesPopup
                    visible: devicesPopup.backend.session_revoked !== true
                }
            }
        }

        // What ended a step started here (a refused consent, the device limit, an expired
        // code), also while no code is shown: the window's strip is hidden behind the popup.
        OutcomeNotice {
            id: devicesOutcome
            objectName: "devicesOutcome"
            backend: devicesPopup.backend
            // Closed, the window's strip shows the reports; a report from before an opening is
            // no longer news.
            suppressed: !devicesPopup.visible
        }
    }

    // Follows a link while the popup is open and the link waits for the other device or the server.
    Timer {
        id: linkPoll
        interval: 1500
        repeat: true
        running: devicesPopup.opened && devicesPopup.linkUnderWay
        onTriggered: devicesPopup.backend.refresh_device_link()
    }
}

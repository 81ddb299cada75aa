import QtQuick
import QtQuick.Controls
import Quoralin.Orvik

// The chat header's menu: search the messages, rename the conversation, copy the peer id; for a
// direct conversation it leads with the safety code both people compare.
// `host` is the window (showMessageSearch, copyText); the search field comes from the pane.
Popup {
    id: menu
    required property ChatBackend backend
    required property var host
    property var renameDialog: null
    property var searchInput: null
    property var copyNotice: null

    function tr(russian, english) { return WindowText.pick(backend.language, russian, english) }

    // Only what works in this kind of chat: the notes have no contact, a group no one peer.
    readonly property var entries: {
        const kind = backend.selected_kind
        const list = [{ label: tr("Найти сообщения", "Search messages"), action: "search" }]
        if (kind === "group")
            list.push({ label: tr("Переименовать группу", "Rename group"), action: "rename" })
        else if (kind !== "notes")
            list.push({ label: tr("Переименовать контакт", "Rename contact"), action: "rename" })
        if (kind !== "notes" && kind !== "group")
            list.push({ label: tr("Скопировать UUID", "Copy UUID"), action: "copy" })
        return list
    }

    function run(action) {
        menu.close()
        if (action === "search") {
            host.showMessageSearch = true
            if (searchInput) searchInput.forceActiveFocus()
        } else if (action === "rename") {
            if (renameDialog) renameDialog.openWith(backend.selected_title)
        } else if (action === "copy") {
            if (backend.selected_peer_id === "") return
            host.copyText(backend.selected_peer_id)
            if (copyNotice) copyNotice.restart()
        }
    }

    x: (parent ? parent.width : 0) - width - 22
    y: 70
    width: 260
    padding: 8
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    // Takes the keys while open, so Escape closes it as its policy says.
    focus: true

    enter: Transition {
        NumberAnimation {
            property: "scale"
            from: Theme.reducedMotion ? 1 : 0.97
            to: 1
            duration: Theme.motion.popover
            easing.type: Theme.motion.enterEasing
        }
    }
    exit: Transition {
        NumberAnimation {
            property: "scale"
            from: 1
            to: Theme.reducedMotion ? 1 : 0.97
            duration: Theme.reducedMotion ? 0 : 100
        }
    }

    background: Rectangle {
        color: Theme.surface1
        border.color: Theme.line
        radius: 8
    }

    contentItem: Column {
        spacing: 2
        Item {
            id: safetyBlock
            objectName: "safetyCodeBlock"
            visible: menu.backend.selected_peer_id !== ""
            width: 244
            height: visible ? safetyColumn.implicitHeight + 18 : 0

            Column {
                id: safetyColumn
                x: 14
                y: 8
                width: parent.width - 28
                spacing: 4
                Text {
                    objectName: "safetyCodeLabel"
                    width: parent.width
                    text: menu.tr("Код безопасности", "Safety code")
                    color: Theme.textSecondary
                    font.family: Typography.family
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
                Text {
                    objectName: "safetyCodeText"
                    width: parent.width
                    readonly property bool known: menu.backend.safety_code !== ""
                    text: known ? menu.backend.safety_code
                                : menu.tr("Появится после первого сообщения", "Shown after the first message")
                    textFormat: Text.PlainText
                    color: known ? Theme.textPrimary : Theme.textSecondary
                    // Six groups on one line, read group by group against the other device.
                    font.family: known ? "monospace" : Typography.family
                    font.pixelSize: known ? 12 : 13
                    wrapMode: Text.Wrap
                }
            }
            Rectangle {
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 3
                x: 8
                width: parent.width - 16
                height: 1
                color: Theme.line
            }
        }
        Repeater {
            model: menu.entries
            delegate: Rectangle {
                id: entry
                required property var modelData
                width: 244
                height: 44
                radius: 6
                color: menuItemMouse.containsMouse ? Theme.surface2 : "transparent"

                Text {
                    anchors.left: parent.left
                    anchors.leftMargin: 14
                    anchors.verticalCenter: parent.verticalCenter
                    text: entry.modelData.label
                    color: Theme.textPrimary
                    font.family: Typography.family
                    font.pixelSize: 13
                }

                AccessibleMouseArea {
                    id: menuItemMouse
                    objectName: "menu_" + entry.modelData.action
                    anchors.fill: parent
                    accessibleName: entry.modelData.label
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onActivated: menu.run(entry.modelData.action)
                }
            }
        }
    }
}

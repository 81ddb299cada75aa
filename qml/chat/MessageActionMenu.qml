// The context menu of one message. Its values are read once when it opens; which items show
// depends on the message (own or received, text or not, voice note, failed, call event).
import QtQuick
import QtQuick.Controls
import Quoralin.Orvik

Menu {
    id: menu

    required property ChatBackend backend
    // The window's copyText.
    required property var host

    property string eventId: ""
    property string selectedValue: ""
    property string plainValue: ""
    property string markdownValue: ""
    property bool ownValue: false
    // Sent by this device: every client applies an edit or a deletion only from the sending
    // device, so the account's other devices' messages are not offered them.
    property bool sentHereValue: false
    property bool failedValue: false
    property bool callValue: false
    property bool voiceValue: false
    property bool restoreOnClose: true
    // Items shown for the current values; each is 46 px high.
    readonly property int shownItems: 1 + (selectedValue !== "" ? 1 : 0) + (markdownValue !== "" ? 1 : 0)
                                      + (voiceValue ? 1 : 0) + (failedValue ? 1 : 0) + (eventId !== "" ? 1 : 0)
                                      + (sentHereValue && !callValue && markdownValue !== "" ? 1 : 0)
                                      + (sentHereValue && !callValue ? 1 : 0)

    // Hand-overs; the pane routes them to the composer, the edit popup and the delete popup.
    signal replyChosen(string eventId, string preview)
    signal editChosen(string eventId, string markdown)
    signal deleteChosen(string eventId)
    // Closed without an action that moved the focus elsewhere.
    signal focusReturnRequested(string eventId)

    function tr(russian, english) { return WindowText.pick(backend.language, russian, english) }

    // The message's row now: the list may have been reloaded while the menu was open.
    function currentRow() {
        for (let row = 0; row < backend.message_count; ++row)
            if (backend.message_event_id(row) === eventId) return row
        return -1
    }

    function openFor(index, selectedText, anchorItem) {
        eventId = backend.message_event_id(index)
        selectedValue = selectedText === undefined || selectedText === null ? "" : selectedText
        plainValue = backend.message_plain_text(index)
        markdownValue = backend.message_markdown_source(index)
        ownValue = backend.message_is_own(index)
        sentHereValue = ownValue && String(backend.message_sender_id(index)).toLowerCase()
                                    === String(backend.device_id).toLowerCase()
        failedValue = backend.message_is_failed(index)
        callValue = backend.message_is_call_event(index)
        voiceValue = backend.message_is_voice(index)
        restoreOnClose = true
        const target = parent
        const at = anchorItem ? anchorItem.mapToItem(target, 20, anchorItem.height) : Qt.point(0, 0)
        x = Math.min(target.width - width - 8, at.x)
        y = Math.min(target.height - height - 8, at.y)
        open()
    }

    width: 244
    height: 2 * padding + 46 * shownItems
    padding: 7
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    background: Rectangle {
        implicitWidth: 244
        radius: 12
        color: Theme.surface1
        border.color: Theme.line
    }

    onClosed: {
        if (restoreOnClose)
            focusReturnRequested(eventId)
        restoreOnClose = true
    }

    component ActionItem: MenuItem {
        property bool shown: true
        visible: shown
        height: shown ? 46 : 0
        implicitHeight: 46
        font.family: Typography.family
        font.pixelSize: 16
    }

    ActionItem {
        objectName: "copySelection"
        text: menu.tr("Копировать выделенное", "Copy selection")
        shown: menu.selectedValue !== ""
        onTriggered: menu.host.copyText(menu.selectedValue)
    }
    ActionItem {
        objectName: "copyText"
        text: menu.tr("Копировать текст", "Copy text")
        onTriggered: menu.host.copyText(menu.plainValue)
    }
    ActionItem {
        objectName: "copyMarkdown"
        text: menu.tr("Копировать Markdown", "Copy Markdown")
        shown: menu.markdownValue !== ""
        onTriggered: menu.host.copyText(menu.markdownValue)
    }
    ActionItem {
        objectName: "transcribe"
        text: menu.tr("Распознать речь", "Transcribe")
        shown: menu.voiceValue
        onTriggered: {
            const row = menu.currentRow()
            if (row >= 0) menu.backend.transcribe_voice(row)
        }
    }
    ActionItem {
        objectName: "retrySend"
        text: menu.tr("Повторить отправку", "Retry sending")
        shown: menu.failedValue
        onTriggered: menu.backend.retry_message_by_id(menu.eventId)
    }
    ActionItem {
        objectName: "reply"
        text: menu.tr("Ответить", "Reply")
        shown: menu.eventId !== ""
        onTriggered: {
            menu.restoreOnClose = false
            menu.replyChosen(menu.eventId, menu.plainValue)
        }
    }
    ActionItem {
        objectName: "edit"
        text: menu.tr("Редактировать", "Edit")
        shown: menu.sentHereValue && !menu.callValue && menu.markdownValue !== ""
        onTriggered: {
            menu.restoreOnClose = false
            menu.editChosen(menu.eventId, menu.markdownValue)
        }
    }
    ActionItem {
        objectName: "delete"
        text: menu.tr("Удалить", "Delete")
        shown: menu.sentHereValue && !menu.callValue
        onTriggered: {
            menu.restoreOnClose = false
            menu.deleteChosen(menu.eventId)
        }
    }
}

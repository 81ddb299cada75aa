// The right-hand side of the window: header, search bar, banners, the timeline and the
// composer strip, over a dot pattern that shows only behind the timeline. Owns the
// timeline's row model and the message action menu.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quoralin.Orvik
import "TimelineModel.js" as TimelineModel
import "AttachmentNames.js" as AttachmentNames

Rectangle {
    id: pane

    required property ChatBackend backend
    // The window root: showMessageSearch, messageSearchFuzzy, callSeconds, compactLayout,
    // contentGutter, chatTitle, copyText, attachmentSaveIndex, editMessageEventId,
    // deleteMessageEventId, voiceSpeed and the voice functions.
    required property var host

    // Window elements the pane opens; Main hands them in.
    property var chatMenu: null
    property var attachmentSaver: null
    property var deleteMessagePopup: null
    property var editMessagePopup: null
    property var editMessageInput: null
    property var voicePlayer: null
    // What the conversation list is narrowed to.
    property string listQuery: ""
    readonly property alias composer: composerStrip
    // The window's active state, for the first read marking.
    property bool windowActive: Window.active

    readonly property alias messages: messages
    readonly property alias messageRows: messageRows
    readonly property alias messageSearchInput: searchBar.input
    // The message action menu is made the first time it opens; null until then.
    readonly property var messageActionMenu: actionMenuLoader.item
    readonly property alias header: header
    readonly property alias outcomeNotice: outcomeNotice
    readonly property alias initialTailReadTimer: initialTailReadTimer
    property var messageRowsSnapshot: []

    // Brings the rows in line with the backend's row keys, holding the reader's place. A
    // backend that tells what changed sends only that; paging in older rows then touches
    // the new rows alone, and a row that moved comes as a move.
    function updateMessageRows() {
        const anchor = messages.pagingAnchor !== null ? messages.pagingAnchor : messages.captureAnchor()
        messages.pagingAnchor = null
        // The backend's rows are already the new ones: the rows held ask where their messages
        // stand now, before any of them is set.
        ++messages.rowOrder
        if (typeof backend.message_row_changes === "function") {
            const change = JSON.parse(backend.message_row_changes(messageRows.count))
            messageRowsSnapshot = TimelineModel.applyChange(messageRows, change, messageRowsSnapshot)
        } else {
            const rows = JSON.parse(backend.message_row_keys())
            messageRowsSnapshot = TimelineModel.reconcile(messageRows, rows, messageRowsSnapshot)
        }
        Qt.callLater(function () { messages.restoreAnchor(anchor) })
    }

    function restartInitialTailRead() { initialTailReadTimer.restart() }

    function openMessageActions(index, selectedValue, anchorItem) {
        if (!actionMenuLoader.item)
            actionMenuLoader.setSource(Qt.resolvedUrl("MessageActionMenu.qml"),
                                       { parent: Overlay.overlay, backend: pane.backend, host: pane.host })
        actionMenuLoader.item.openFor(index, selectedValue, anchorItem)
    }

    function restoreMessageFocus(eventId) {
        const index = backend.message_index_of(eventId)
        if (index >= 0) {
            const visual = messages.visualIndexForMessage(index)
            messages.makeCurrent(visual)
            // The list has no highlight to follow it there: bring the row into view itself.
            if (visual >= 0)
                messages.positionViewAtIndex(visual, ListView.Contain)
            const item = visual >= 0 ? messages.itemAtIndex(visual) : null
            if (item)
                (item.focusSurface ? item.focusSurface : item).forceActiveFocus()
            return
        }
        messages.forceActiveFocus()
    }

    function requestReply(eventId, preview) {
        composerStrip.requestReply(eventId, preview)
    }

    // Images and videos open in the viewer once downloaded; anything else is saved.
    function openAttachment(index) {
        if (backend.message_attachment_media_kind(index) !== "") {
            backend.open_attachment(index)
            return
        }
        if (!attachmentSaver)
            return
        host.attachmentSaveIndex = index
        attachmentSaver.selectedFile = AttachmentNames.proposedFile(attachmentSaver.currentFolder,
                                                                    backend.message_attachment_name(index))
        attachmentSaver.open()
    }

    color: Theme.surface0

    DotPattern {
        id: dots
        anchors.fill: parent
        color: Theme.textSecondary
        dotOpacity: 0.08
        dotRadius: 1
        spacing: 34
        offset: 25
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ChatHeader {
            id: header
            Layout.fillWidth: true
            Layout.preferredHeight: 64
            backend: pane.backend
            host: pane.host
            searchInput: searchBar.input
            listQuery: pane.listQuery
            onMenuRequested: if (pane.chatMenu) pane.chatMenu.open()
        }
        ChatSearchBar {
            id: searchBar
            backend: pane.backend
            host: pane.host
        }
        CallBanner {
            id: callBanner
            backend: pane.backend
            host: pane.host
        }
        EncryptionBanner {
            id: encryptionBanner
            backend: pane.backend
        }
        RevokedBanner { backend: pane.backend }
        Timeline {
            id: messages
            objectName: "messages"
            Layout.fillWidth: true
            Layout.fillHeight: true
            readonly property real sideMargin: Math.max(pane.host.contentGutter === undefined ? 20 : pane.host.contentGutter,
                                                        (pane.width - 760) / 2)
            Layout.leftMargin: sideMargin
            Layout.rightMargin: sideMargin
            Layout.topMargin: 24
            Layout.bottomMargin: 8
            backend: pane.backend
            host: pane.host
            voicePlayer: pane.voicePlayer
            model: messageRows
            rowSnapshot: pane.messageRowsSnapshot
            onRowActionsRequested: function (index, selectedText, anchorItem) {
                pane.openMessageActions(index, selectedText, anchorItem)
            }
            onRowAttachmentRequested: function (index) { pane.openAttachment(index) }
            onRowReplyRequested: function (index, preview) {
                pane.requestReply(pane.backend.message_event_id(index), preview)
            }
        }
        // Above the composer, where the person just acted; the devices popup shows its own.
        OutcomeNotice {
            id: outcomeNotice
            backend: pane.backend
            suppressed: pane.host.devicesPopup ? pane.host.devicesPopup.opened === true : false
        }
        Composer {
            id: composerStrip
            backend: pane.backend
            timeline: messages
            onMessageSent: outcomeNotice.dismissFailure()
        }
    }

    TimelineRows { id: messageRows }

    // A query that finds nothing says so where the messages would be.
    Text {
        objectName: "messageSearchEmpty"
        parent: messages
        anchors.centerIn: parent
        width: parent.width - 32
        visible: pane.backend.message_search_active === true && pane.backend.message_count === 0
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: WindowText.pick(pane.backend.language, "Ничего не найдено", "Nothing found")
        color: Theme.textSecondary
        font.family: Typography.family
        font.pixelSize: 16
    }

    Loader { id: actionMenuLoader }
    Connections {
        target: pane.messageActionMenu
        function onFocusReturnRequested(eventId) { pane.restoreMessageFocus(eventId) }
        function onReplyChosen(eventId, preview) { pane.requestReply(eventId, preview) }
        function onEditChosen(eventId, markdown) {
            pane.host.editMessageEventId = eventId
            if (pane.editMessageInput)
                pane.editMessageInput.text = markdown
            if (pane.editMessagePopup)
                pane.editMessagePopup.open()
            if (pane.editMessageInput)
                pane.editMessageInput.forceActiveFocus()
        }
        function onDeleteChosen(eventId) {
            pane.host.deleteMessageEventId = eventId
            if (pane.deleteMessagePopup)
                pane.deleteMessagePopup.open()
        }
    }

    Timer {
        id: initialTailReadTimer
        interval: 180
        repeat: false
        onTriggered: {
            if (pane.backend.activated && pane.windowActive && messages.visible && messages.followTail
                    && !messages.restoring)
                messages.markTailRead()
        }
    }

    Connections {
        target: pane.backend
        function onActivatedChanged() { if (pane.backend.activated) initialTailReadTimer.restart() }
        function onMessage_countChanged() { if (pane.backend.message_count > 0) initialTailReadTimer.restart() }
    }
}

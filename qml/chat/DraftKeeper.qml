import QtQuick
import QtQuick.Templates as T
import Quoralin.Orvik
import "ConversationDrafts.js" as Drafts

// One draft per conversation: text, cursor and reply target, cached here and queued to the
// backend, which writes it to disk on its own thread.
QtObject {
    id: keeper

    required property ChatBackend backend
    // The text area and the item that holds replyEventId / replyPreview.
    required property T.TextArea field
    required property var host
    property var tr: function (russian, english) { return russian }

    property string draftConversationId: ""
    property var conversationDrafts: ({})
    property bool restoringDraft: false
    property var unreadableDrafts: ({})
    // Set when a save was refused for its size; cleared once a save fits or the chat changes.
    property bool draftTooLong: false
    // Re-read by bindings after the in-place changes of unreadableDrafts.
    readonly property bool currentUnreadable: draftConversationId !== ""
                                              && unreadableDrafts[draftConversationId] === true

    property Timer draftSaveTimer: Timer {
        interval: 200
        repeat: false
        onTriggered: keeper.persistDraft()
    }

    // Told by the backend of each change of its saver's failure flag; nothing is polled.
    property Connections failureWatch: Connections {
        property bool reported: false
        target: keeper.backend
        enabled: keeper.backend.activated === true
        function onDraft_save_failingChanged() { keeper.checkDraftFailure() }
    }
    // A failure from before the activation is told once the watch starts.
    readonly property bool failureWatched: backend.activated === true
    onFailureWatchedChanged: if (failureWatched) checkDraftFailure()

    function checkDraftFailure() {
        const failed = backend.draft_save_failing === true
        if (failed && !failureWatch.reported)
            backend.report_failure(tr("Черновик пока не сохранён на диск. Проверьте свободное место.",
                                      "Draft has not been saved to disk. Check available space."))
        failureWatch.reported = failed
    }

    function edited() {
        if (!restoringDraft) draftSaveTimer.restart()
    }

    function currentDraft() {
        return { text: field.text, replyId: host.replyEventId, preview: host.replyPreview,
                 selection: field.cursorPosition }
    }

    function persistDraft() {
        const id = draftConversationId
        if (restoringDraft || id === "" || unreadableDrafts[id] === true) return
        const draft = currentDraft()
        conversationDrafts[id] = draft
        const json = JSON.stringify(draft)
        // The backend would refuse this silently and the draft would be gone after a restart.
        if (Drafts.utf8Length(json) > Drafts.storedDraftLimit) {
            draftTooLong = true
            return
        }
        draftTooLong = false
        backend.save_conversation_draft(id, json)
    }

    function syncConversationDraft() {
        const nextId = backend.selected_conversation_id
        if (nextId === draftConversationId) return
        draftSaveTimer.stop()
        persistDraft()
        if (nextId !== "" && !Object.prototype.hasOwnProperty.call(conversationDrafts, nextId)) {
            try {
                conversationDrafts[nextId] = Drafts.parseStored(backend.load_conversation_draft(nextId))
            } catch (error) {
                unreadableDrafts[nextId] = true
                conversationDrafts[nextId] = Drafts.emptyDraft()
                backend.report_failure(tr("Не удалось прочитать черновик. Данные сохранены; перезапустите приложение.",
                                          "Cannot read the draft. Data is preserved; restart the app."))
            }
        }
        const draft = Drafts.switchTo(conversationDrafts, draftConversationId, nextId, currentDraft())
        restoringDraft = true
        field.text = draft.text !== undefined ? draft.text : ""
        const selection = draft.selection !== undefined ? draft.selection : 0
        field.cursorPosition = Math.max(0, Math.min(selection, field.length))
        host.replyEventId = draft.replyId !== undefined ? draft.replyId : ""
        host.replyPreview = draft.preview !== undefined ? draft.preview : ""
        draftTooLong = false
        draftConversationId = nextId
        restoringDraft = false
    }

    // The window is closing: the pending debounce would never fire.
    function flush() {
        draftSaveTimer.stop()
        persistDraft()
    }
}

import QtQuick
import QtQuick.Controls
import QtTest
import Quoralin.Orvik
import Quoralin.Testing
import "qrc:/qt/qml/Quoralin/Orvik/qml/chat/AttachmentNames.js" as AttachmentNames

// Row requests of the timeline: the message action menu and its hand-overs, the delete
// confirmation, attachments and links.
TestCase {
    id: testCase
    name: "ChatActions"
    width: 1100
    height: 800
    when: windowShown
    visible: true

    FakeChatBackend { id: fake }
    ChatHostStub { id: hostStub; backend: fake }
    DeleteMessagePopup { id: deletePopup; backend: fake; host: hostStub; parent: Overlay.overlay }
    Popup {
        id: editPopupStub
        property int openings: 0
        parent: Overlay.overlay
        modal: true
        focus: true
        onOpened: ++openings
        TextInput { id: editInput; width: 200; focus: true }
    }
    // The platform's dialog is out of reach offscreen; this one keeps what it is given.
    QtObject {
        id: saver
        property url currentFolder: "file:///tmp/quoralin-saves"
        property url selectedFile
        property int opened: 0
        function open() { ++opened }
        function close() {}
    }
    Component {
        id: paneComponent
        ConversationPane {
            width: 1100; height: 800; backend: fake; host: hostStub
            deleteMessagePopup: deletePopup; editMessagePopup: editPopupStub; editMessageInput: editInput
            attachmentSaver: saver
        }
    }
    Connections {
        target: fake
        function onMessage_revisionChanged() { if (testCase.pane) testCase.pane.updateMessageRows() }
    }

    property var pane: null
    property var ids: []
    property var info: ({})

    // Rows m0..m29; a call offer at source 3 folds the answer at 4, so visual and source
    // indices differ from there on.
    function init() {
        fake.clearCalls()
        fake.language = "ru"
        fake.e2ee_ready = true
        fake.activated = true
        fake.conversation_count = 1
        fake.selected_conversation_id = "c1"
        ids = []
        for (let i = 0; i < 30; ++i) ids.push("m" + i)
        info = {}
        fake.message_count = ids.length
        fake.reply("message_event_id", i => ids[i] === undefined ? "" : ids[i])
        // Row 4 is folded into the call row 3.
        fake.reply("message_row_keys", () => JSON.stringify(ids.filter((id, i) => i !== 4).map(id => {
            const i = ids.indexOf(id)
            return { eventId: id, callState: i === 3 ? "call_answer" : "", callOwn: false, contentStamp: "s" + id }
        })))
        fake.reply("message_row_event_id", i => i === 4 ? ids[3] : (ids[i] === undefined ? "" : ids[i]))
        const field = (name, fallback) => i => (info[i] && info[i][name] !== undefined) ? info[i][name] : fallback
        fake.reply("message_plain_text", field("plain", "текст"))
        fake.reply("message_markdown_source", field("markdown", ""))
        fake.reply("message_is_own", field("own", false))
        fake.reply("message_is_failed", field("failed", false))
        fake.reply("message_is_call_event", field("call", false))
        fake.reply("message_is_voice", field("voice", false))
        fake.reply("message_attachment_media_kind", field("media", ""))
        fake.reply("message_attachment_name", field("name", ""))
        fake.reply("restore_message_index", -1)
        hostStub.copies = []
        hostStub.deleteMessageEventId = ""
        hostStub.editMessageEventId = ""
        hostStub.attachmentSaveIndex = -1
        editPopupStub.openings = 0
        pane = createTemporaryObject(paneComponent, testCase)
        pane.updateMessageRows()
        tryVerify(() => !pane.messages.restoring && pane.messages.count === 29)
        wait(0)
    }
    function cleanup() {
        if (pane.messageActionMenu) pane.messageActionMenu.close()
        deletePopup.close()
        pane = null
    }

    function menu() { return pane.messageActionMenu }
    function shownItems() {
        const names = ["copySelection", "copyText", "copyMarkdown", "transcribe", "retrySend", "reply", "edit", "delete"]
        return names.filter(n => findChild(menu(), n).visible)
    }
    function bubbleOf(source) {
        const visual = source <= 3 ? source : source - 1
        pane.messages.positionViewAtIndex(visual, ListView.Contain)
        return pane.messages.itemAtIndex(visual).focusSurface
    }

    function test_items_follow_the_message_data() {
        return [
            { tag: "own failed text with selection", info: { own: true, failed: true, markdown: "**hi**" }, selected: "hi",
              items: ["copySelection", "copyText", "copyMarkdown", "retrySend", "reply", "edit", "delete"] },
            { tag: "received text", info: { markdown: "hi" }, items: ["copyText", "copyMarkdown", "reply"] },
            { tag: "own call event", info: { own: true, call: true }, items: ["copyText", "reply"] },
            { tag: "own failed call event", info: { own: true, call: true, failed: true },
              items: ["copyText", "retrySend", "reply"] },
            { tag: "own attachment", info: { own: true }, items: ["copyText", "reply", "delete"] },
            { tag: "received voice note", info: { voice: true }, items: ["copyText", "transcribe", "reply"] },
            { tag: "own voice note with a transcript selection", info: { own: true, voice: true }, selected: "hel",
              items: ["copySelection", "copyText", "transcribe", "reply", "delete"] },
        ]
    }
    function test_items_follow_the_message(data) {
        info = { 20: data.info }
        const bubble = bubbleOf(20)
        pane.openMessageActions(20, data.selected || "", bubble)
        verify(menu().opened)
        compare(shownItems(), data.items)
        compare(menu().height, 14 + 46 * data.items.length)
    }

    function test_row_outside_the_list_shows_only_copy_text() {
        pane.openMessageActions(99, "", bubbleOf(20))
        compare(shownItems(), ["copyText"])
    }

    function test_menu_stays_inside_the_window() {
        info = { 20: { own: true, markdown: "x" } }
        const bubble = bubbleOf(20)
        pane.openMessageActions(20, "", bubble)
        const at = bubble.mapToItem(null, 20, bubble.height)
        compare(menu().x, Math.min(testCase.width - 244 - 8, at.x))
        compare(menu().y, Math.min(testCase.height - menu().height - 8, at.y))
        menu().close()
        // Under the last row, near the bottom edge, it is lifted to stay 8 px inside.
        const last = bubbleOf(29)
        pane.openMessageActions(29, "", last)
        compare(menu().y, testCase.height - menu().height - 8)
    }

    function test_copy_returns_focus_to_the_bubble() {
        info = { 20: { plain: "привет", markdown: "*привет*" } }
        pane.openMessageActions(20, "при", bubbleOf(20))
        const data = [["copySelection", "при"], ["copyText", "привет"], ["copyMarkdown", "*привет*"]]
        for (const d of data) {
            pane.openMessageActions(20, "при", bubbleOf(20))
            findChild(menu(), d[0]).triggered()
            tryVerify(() => !menu().visible)
            compare(hostStub.copies[hostStub.copies.length - 1], d[1])
            verify(bubbleOf(20).activeFocus, d[0])
            compare(pane.messages.currentIndex, 19)
        }
        // Escape too; a folded call answer maps to its call row.
        pane.openMessageActions(4, "", bubbleOf(3))
        keyClick(Qt.Key_Escape)
        tryVerify(() => !menu().visible)
        verify(bubbleOf(3).activeFocus)
        compare(pane.messages.currentIndex, 3)
    }

    function test_retry_names_the_message_and_a_vanished_message_focuses_the_list() {
        info = { 20: { own: true, failed: true } }
        pane.openMessageActions(20, "", bubbleOf(20))
        ids[20] = "gone"
        findChild(menu(), "retrySend").triggered()
        tryVerify(() => !menu().visible)
        compare(fake.lastCall("retry_message_by_id").args, ["m20"])
        verify(pane.messages.activeFocus)
    }

    function test_transcribe_asks_for_the_row_the_note_has_now() {
        info = { 20: { voice: true } }
        pane.openMessageActions(20, "", bubbleOf(20))
        // A reload while the menu is open moved the note one row down.
        ids.splice(0, 0, "new")
        findChild(menu(), "transcribe").triggered()
        tryVerify(() => !menu().visible)
        compare(fake.lastCall("transcribe_voice").args, [21])

        pane.openMessageActions(20, "", bubbleOf(20))
        ids[20] = "gone"
        ids[21] = "gone too"
        fake.clearCalls()
        findChild(menu(), "transcribe").triggered()
        compare(fake.lastCall("transcribe_voice"), null)
    }

    function test_reply_edit_and_delete_hand_over() {
        info = { 20: { own: true, plain: "простой", markdown: "**простой**" } }
        pane.openMessageActions(20, "", bubbleOf(20))
        findChild(menu(), "reply").triggered()
        tryVerify(() => !menu().visible)
        compare(pane.composer.replyEventId, "m20")
        compare(pane.composer.replyPreview, "простой")
        verify(pane.composer.composer.activeFocus)

        pane.openMessageActions(20, "", bubbleOf(20))
        findChild(menu(), "edit").triggered()
        tryVerify(() => !menu().visible)
        compare(hostStub.editMessageEventId, "m20")
        compare(editInput.text, "**простой**")
        tryCompare(editPopupStub, "openings", 1)
        verify(editInput.activeFocus)
        editPopupStub.close()

        pane.openMessageActions(20, "", bubbleOf(20))
        findChild(menu(), "delete").triggered()
        tryVerify(() => !menu().visible)
        compare(hostStub.deleteMessageEventId, "m20")
        tryVerify(() => deletePopup.opened)
        // Cancel calls nothing and keeps the id; confirm deletes once and empties it.
        mouseClick(findChild(deletePopup.contentItem, "deleteCancel"))
        tryVerify(() => !deletePopup.visible)
        compare(fake.countOf("delete_message_by_id"), 0)
        compare(hostStub.deleteMessageEventId, "m20")
        deletePopup.open()
        tryVerify(() => deletePopup.opened)
        mouseClick(findChild(deletePopup.contentItem, "deleteConfirm"))
        tryVerify(() => !deletePopup.visible)
        compare(fake.calls.filter(c => c.name === "delete_message_by_id").map(c => c.args), [["m20"]])
        compare(hostStub.deleteMessageEventId, "")
    }

    // A delegate's requests carry its source index, not its place in the list.
    function test_row_requests_use_source_indices() {
        const row = pane.messages.itemAtIndex(pane.messages.count - 10)
        compare(row.messageIndex, 20)
        fake.reply("message_attachment_media_kind", i => i === 20 ? "image" : "")
        row.attachmentRequested(row.messageIndex)
        compare(fake.lastCall("open_attachment").args, [20])
        row.voiceRequested(row.messageIndex)
        compare(hostStub.voiceCalls[hostStub.voiceCalls.length - 1], ["toggle", 20])
        row.replyRequested(row.messageIndex, "цитата")
        compare(pane.composer.replyEventId, "m20")
        compare(pane.composer.replyPreview, "цитата")

        // Links open only when the backend calls them safe.
        const opened = []
        pane.messages.openExternalLink = link => opened.push(link)
        fake.reply("is_safe_external_link", link => link.startsWith("https:"))
        row.linkRequested("javascript:alert(1)")
        row.linkRequested("https://example.org/")
        compare(opened, ["https://example.org/"])
    }

    function test_saved_attachment_names_data() {
        return [
            { tag: "plain", name: "report 1.pdf", safe: "report 1.pdf" },
            { tag: "unix path", name: "../../.ssh/authorized_keys", safe: "authorized_keys" },
            { tag: "windows path", name: "C:\\Users\\me\\run.exe", safe: "run.exe" },
            { tag: "mixed separators", name: "a/b\\c.txt", safe: "c.txt" },
            { tag: "control characters", name: "in\u0000voice\u001b\u009f.txt\n", safe: "invoice.txt" },
            { tag: "empty", name: "", safe: "attachment" },
            { tag: "trailing separator", name: "folder/", safe: "attachment" },
            { tag: "dot", name: ".", safe: "attachment" },
            { tag: "dot dot", name: "x/..", safe: "attachment" },
            { tag: "dots around a control", name: ".\u0007.", safe: "attachment" },
        ]
    }
    function test_saved_attachment_names(data) {
        compare(AttachmentNames.safeFileName(data.name), data.safe)
        compare(AttachmentNames.proposedFile("file:///tmp/x", data.name), "file:///tmp/x/" + encodeURIComponent(data.safe))
    }

    function test_other_attachments_open_the_save_dialog_with_a_safe_name() {
        info = { 20: { name: "../../../home/me/.bashrc" } }
        const row = pane.messages.itemAtIndex(pane.messages.count - 10)
        row.attachmentRequested(20)
        compare(hostStub.attachmentSaveIndex, 20)
        compare(fake.countOf("open_attachment"), 0)
        compare(String(saver.selectedFile), "file:///tmp/quoralin-saves/.bashrc")
        compare(saver.opened, 1)
    }
}

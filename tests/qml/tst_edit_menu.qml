import QtQuick
import QtTest
import Quoralin.Orvik
import Quoralin.Testing

// The action menu's Edit and Delete entries in the conversation pane, with the two popups
// the window gives the pane.
Item {
    id: scene
    width: 1180
    height: 760

    readonly property string eventId: "33333333-3333-4333-8333-333333333333"

    FakeChatBackend { id: fake }
    ChatHostStub { id: windowState; backend: fake }

    EditMessagePopup { id: editPopup; backend: fake; host: windowState }
    DeleteMessagePopup { id: deletePopup; backend: fake; host: windowState }

    Component {
        id: paneComponent
        ConversationPane {
            anchors.fill: parent
            backend: fake
            host: windowState
            deleteMessagePopup: deletePopup
            editMessagePopup: editPopup
            editMessageInput: editPopup.input
        }
    }

    TestCase {
        name: "EditMenu"
        when: windowShown

        property var pane: null

        readonly property string thisDevice: "11111111-1111-4111-8111-111111111111"
        readonly property string linkedDevice: "22222222-2222-4222-8222-222222222222"

        // `sender`: the sending device, this one unless given.
        function message(own, kind, markdown, sender) {
            fake.replies = ({})
            fake.device_id = thisDevice
            fake.reply("message_sender_id", sender === undefined ? thisDevice : sender)
            fake.message_count = 1
            fake.reply("message_event_id", function (i) { return i === 0 ? eventId : "" })
            fake.reply("message_plain_text", "видимый текст")
            fake.reply("message_markdown_source", markdown)
            fake.reply("message_is_own", own)
            fake.reply("message_is_call_event", kind.indexOf("call_") === 0)
            fake.reply("message_content_kind", kind)
        }

        function init() {
            fake.clearCalls()
            windowState.editMessageEventId = ""
            windowState.deleteMessageEventId = ""
            pane = createTemporaryObject(paneComponent, scene)
            verify(pane)
        }

        function cleanup() {
            editPopup.close()
            deletePopup.close()
            if (pane && pane.messageActionMenu) pane.messageActionMenu.close()
        }

        function entry(name) {
            const menu = pane.messageActionMenu
            for (let i = 0; i < menu.count; ++i)
                if (menu.itemAt(i).objectName === name) return menu.itemAt(i)
            return null
        }

        function test_entries_data() {
            return [
                { tag: "own text", own: true, kind: "text", md: "**a**", edit: true, del: true },
                { tag: "own reply", own: true, kind: "reply", md: "", edit: false, del: true },
                { tag: "own voice note", own: true, kind: "voice", md: "", edit: false, del: true },
                { tag: "own attachment", own: true, kind: "attachment", md: "", edit: false, del: true },
                { tag: "own call event", own: true, kind: "call_offer", md: "", edit: false, del: false },
                { tag: "received text", own: false, kind: "text", md: "**a**", edit: false, del: false },
                // Every client applies an edit or a deletion only from the sending device.
                { tag: "own text from the account's other device", own: true, kind: "text", md: "**a**",
                  sender: linkedDevice, edit: false, del: false },
            ]
        }

        function test_entries(data) {
            message(data.own, data.kind, data.md, data.sender)
            pane.openMessageActions(0, "", null)
            tryCompare(pane.messageActionMenu, "opened", true)
            compare(entry("edit").visible, data.edit)
            compare(entry("delete").visible, data.del)
            compare(entry("edit").height, data.edit ? 46 : 0)
        }

        function test_edit_opens_the_popup_with_the_markdown_source() {
            message(true, "text", "**жирный** _курсив_")
            pane.openMessageActions(0, "", null)
            tryCompare(pane.messageActionMenu, "opened", true)
            entry("edit").triggered()
            tryCompare(editPopup, "opened", true)
            compare(windowState.editMessageEventId, eventId)
            compare(editPopup.input.text, "**жирный** _курсив_")
            tryCompare(pane.messageActionMenu, "visible", false)
            verify(editPopup.input.activeFocus)
            verify(pane.messageActionMenu.restoreOnClose)
            keyClick(Qt.Key_End)
            keyClick(Qt.Key_Exclam)
            keyClick(Qt.Key_Return)
            compare(fake.lastCall("edit_message_by_id").args, [eventId, "**жирный** _курсив_!"])
        }

        function test_delete_asks_first_and_then_deletes() {
            message(true, "voice", "")
            pane.openMessageActions(0, "", null)
            tryCompare(pane.messageActionMenu, "opened", true)
            entry("delete").triggered()
            tryCompare(deletePopup, "opened", true)
            compare(windowState.deleteMessageEventId, eventId)
            compare(fake.countOf("delete_message_by_id"), 0)
            mouseClick(findChild(deletePopup.contentItem, "deleteConfirm"))
            compare(fake.lastCall("delete_message_by_id").args, [eventId])
            compare(windowState.deleteMessageEventId, "")
        }
    }
}

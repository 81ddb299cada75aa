import QtQuick
import QtTest
import Quoralin.Orvik
import Quoralin.Testing

Item {
    id: scene
    width: 1181
    height: 761

    FakeChatBackend { id: fake }

    QtObject {
        id: windowState
        property string editMessageEventId: ""
        property string deleteMessageEventId: ""
    }

    EditMessagePopup { id: editPopup; backend: fake; host: windowState }
    DeleteMessagePopup { id: deletePopup; backend: fake; host: windowState }

    TestCase {
        name: "EditPopups"
        when: windowShown

        readonly property string firstId: "11111111-1111-4111-8111-111111111111"
        readonly property string secondId: "22222222-2222-4222-8222-222222222222"

        function init() {
            fake.clearCalls()
            fake.language = "ru"
            editPopup.close()
            deletePopup.close()
            windowState.editMessageEventId = ""
            windowState.deleteMessageEventId = ""
            tryCompare(editPopup, "visible", false)
            tryCompare(deletePopup, "visible", false)
        }

        function save() { return findChild(editPopup.contentItem, "editSave") }

        function test_open_for_fills_and_focuses_the_field() {
            editPopup.openFor(firstId, "**жирный** текст")
            tryCompare(editPopup, "opened", true)
            compare(windowState.editMessageEventId, firstId)
            compare(editPopup.input.text, "**жирный** текст")
            verify(editPopup.input.activeFocus)
            compare(editPopup.input.Accessible.name, "")
            // A second message replaces both.
            editPopup.close()
            editPopup.openFor(secondId, "другое")
            compare(windowState.editMessageEventId, secondId)
            compare(editPopup.input.text, "другое")
        }

        function test_save_follows_the_text_data() {
            return [
                { tag: "blanks only", text: " \t ", enabled: false },
                { tag: "empty", text: "", enabled: false },
                { tag: "blanks around words", text: "  новое  ", enabled: true },
            ]
        }

        function test_save_follows_the_text(data) {
            editPopup.openFor(firstId, data.text)
            tryCompare(editPopup, "opened", true)
            compare(save().enabled, data.enabled)
            keyClick(Qt.Key_Return)
            if (data.enabled) {
                compare(fake.lastCall("edit_message_by_id").args, [firstId, data.text])
                tryCompare(editPopup, "visible", false)
            } else {
                compare(fake.countOf("edit_message_by_id"), 0)
                verify(editPopup.visible)
            }
        }

        function test_save_button_sends_and_closes() {
            editPopup.openFor(firstId, "")
            tryCompare(editPopup, "opened", true)
            editPopup.input.text = "x"
            verify(save().enabled)
            editPopup.input.text = ""
            verify(!save().enabled)
            editPopup.input.text = "готово"
            mouseClick(save())
            compare(fake.lastCall("edit_message_by_id").args, [firstId, "готово"])
            tryCompare(editPopup, "visible", false)
            compare(windowState.editMessageEventId, firstId)
            compare(editPopup.input.text, "готово")
        }

        // A refused save (an edit past the limit) keeps the popup and the text, and says why.
        function test_a_refused_save_stays_open_with_the_reason() {
            const longText = "ж".repeat(2100)
            fake.reply("edit_message_by_id", function() { fake.status = "Сообщение длиннее 4096 байт"; return false })
            editPopup.openFor(firstId, "старое")
            tryCompare(editPopup, "opened", true)
            editPopup.input.text = longText
            keyClick(Qt.Key_Return)
            compare(fake.countOf("edit_message_by_id"), 1)
            verify(editPopup.visible)
            compare(editPopup.input.text, longText)
            const reason = findChild(editPopup.contentItem, "editRefusal")
            verify(reason.visible)
            compare(reason.text, "Сообщение длиннее 4096 байт")
            waitForRendering(editPopup.contentItem)
            const save = findChild(editPopup.contentItem, "editSave")
            verify(reason.mapToItem(editPopup.contentItem, 0, reason.height).y <= save.mapToItem(editPopup.contentItem, 0, 0).y)
            verify(save.mapToItem(editPopup.contentItem, 0, save.height).y <= editPopup.contentItem.height + 1)
            // Typing clears the old reason; a save that goes through closes.
            editPopup.input.text = "короче"
            verify(!reason.visible)
            fake.reply("edit_message_by_id", true)
            keyClick(Qt.Key_Return)
            tryCompare(editPopup, "visible", false)
        }

        function test_closing_without_saving_data() {
            return [{ tag: "Escape" }, { tag: "keypad Enter" }, { tag: "press outside" }, { tag: "Cancel" }]
        }

        function test_closing_without_saving(data) {
            editPopup.openFor(firstId, "текст")
            tryCompare(editPopup, "opened", true)
            if (data.tag === "Escape") keyClick(Qt.Key_Escape)
            else if (data.tag === "keypad Enter") keyClick(Qt.Key_Enter, Qt.KeypadModifier)
            else if (data.tag === "press outside") mouseClick(scene, 5, 5)
            else mouseClick(findChild(editPopup.contentItem, "editCancel"))
            if (data.tag === "keypad Enter") verify(editPopup.visible)
            else tryCompare(editPopup, "visible", false)
            compare(fake.countOf("edit_message_by_id"), 0)
        }

        function test_size() {
            editPopup.openFor(firstId, "x")
            compare(editPopup.width, 420)
            compare(editPopup.height, 188)
        }

        function test_delete_confirmation() {
            windowState.deleteMessageEventId = firstId
            deletePopup.open()
            tryCompare(deletePopup, "opened", true)
            compare(deletePopup.x, 411)
            compare(deletePopup.y, 292)
            keyClick(Qt.Key_Escape)
            tryCompare(deletePopup, "visible", false)
            compare(fake.countOf("delete_message_by_id"), 0)
            compare(windowState.deleteMessageEventId, firstId)
            // The next Delete replaces the id left by the cancelled one.
            windowState.deleteMessageEventId = secondId
            deletePopup.open()
            tryCompare(deletePopup, "opened", true)
            mouseClick(findChild(deletePopup.contentItem, "deleteConfirm"))
            compare(fake.lastCall("delete_message_by_id").args, [secondId])
            compare(fake.countOf("delete_message_by_id"), 1)
            compare(windowState.deleteMessageEventId, "")
            tryCompare(deletePopup, "visible", false)
        }
    }
}

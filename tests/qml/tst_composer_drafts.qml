import QtQuick
import QtTest
import Quoralin.Orvik
import Quoralin.Testing
import "qrc:/qt/qml/Quoralin/Orvik/qml/chat/ConversationDrafts.js" as Drafts

Item {
    id: scene
    width: 1000
    height: 400

    readonly property string chatA: "aaaaaaaa-0000-4000-8000-000000000001"
    readonly property string chatB: "bbbbbbbb-0000-4000-8000-000000000002"

    FakeChatBackend { id: fake }

    Component {
        id: composerComponent
        Composer {
            width: scene.width
            y: scene.height - height
            backend: fake
        }
    }

    TestCase {
        name: "DraftsParse"

        function test_parse_stored_data() {
            return [
                { tag: "empty object", raw: "{}", error: "" },
                { tag: "all keys", raw: '{"text":"a","replyId":"r","preview":"p","selection":1}', error: "" },
                { tag: "extra keys kept", raw: '{"text":"a","other":[1]}', error: "" },
                { tag: "integral selection written with a fraction", raw: '{"selection":2.0}', error: "" },
                { tag: "not JSON", raw: "{text", error: "SyntaxError" },
                { tag: "empty text", raw: "", error: "SyntaxError" },
                { tag: "null", raw: "null", error: "Invalid stored draft" },
                { tag: "number", raw: "5", error: "Invalid stored draft" },
                { tag: "string", raw: '"x"', error: "Invalid stored draft" },
                { tag: "array", raw: "[]", error: "Invalid stored draft" },
                { tag: "null text", raw: '{"text":null}', error: "Invalid stored draft field" },
                { tag: "number text", raw: '{"text":3}', error: "Invalid stored draft field" },
                { tag: "object preview", raw: '{"preview":{}}', error: "Invalid stored draft field" },
                { tag: "boolean replyId", raw: '{"replyId":true}', error: "Invalid stored draft field" },
                { tag: "fractional selection", raw: '{"selection":2.5}', error: "Invalid stored selection" },
                { tag: "negative selection", raw: '{"selection":-1}', error: "Invalid stored selection" },
                { tag: "null selection", raw: '{"selection":null}', error: "Invalid stored selection" },
                { tag: "text selection", raw: '{"selection":"1"}', error: "Invalid stored selection" },
            ]
        }

        function test_parse_stored(data) {
            let thrown = ""
            let value = null
            try {
                value = Drafts.parseStored(data.raw)
            } catch (e) {
                thrown = e instanceof SyntaxError ? "SyntaxError" : e.message
            }
            compare(thrown, data.error)
            if (data.error === "") compare(JSON.stringify(value), JSON.stringify(JSON.parse(data.raw)))
        }

        function test_switch_to() {
            const drafts = {}
            const a = { text: "a" }
            compare(Drafts.switchTo(drafts, "x", "x", a), a)
            compare(Object.keys(drafts).length, 0)
            compare(Drafts.switchTo(drafts, "", "x", a), { text: "", replyId: "", preview: "" })
            compare(Object.keys(drafts).length, 0)
            const b = { text: "b" }
            drafts["y"] = b
            compare(Drafts.switchTo(drafts, "x", "y", a), b)
            compare(drafts["x"], a)
        }

        function test_utf8_length() {
            compare(Drafts.utf8Length(""), 0)
            compare(Drafts.utf8Length("aя€"), 1 + 2 + 3)
            compare(Drafts.utf8Length("😀"), 4)
            compare(Drafts.utf8Length("\ud800"), 3)
        }
    }

    TestCase {
        name: "DraftsSwitching"
        when: windowShown

        property var strip: null
        property var stored: ({})

        function init() {
            fake.clearCalls()
            fake.replies = ({})
            fake.conversation_count = 2
            fake.activated = false
            fake.status = ""
            fake.selected_conversation_id = ""
            stored = {}
            fake.reply("load_conversation_draft", function (id) { return stored[id] !== undefined ? stored[id] : "{}" })
            fake.reply("save_conversation_draft", true)
            strip = createTemporaryObject(composerComponent, scene)
        }

        function select(id) {
            fake.selected_conversation_id = id
        }

        function savesOf(id) {
            return fake.calls.filter(function (c) { return c.name === "save_conversation_draft" && c.args[0] === id })
        }

        function test_a_draft_comes_back_with_cursor_and_reply() {
            stored[chatA] = '{"text":"привет","replyId":"r-1","preview":"цитата","selection":3}'
            select(chatA)
            compare(strip.composer.text, "привет")
            compare(strip.composer.cursorPosition, 3)
            compare(strip.replyEventId, "r-1")
            compare(strip.replyPreview, "цитата")
            compare(savesOf(chatA).length, 0)
            verify(!strip.drafts.draftSaveTimer.running)
        }

        function test_selection_is_clamped_data() {
            return [
                { tag: "absent", raw: '{"text":"abc"}', cursor: 0 },
                { tag: "beyond the end", raw: '{"text":"abc","selection":99}', cursor: 3 },
                { tag: "nothing stored", raw: "{}", cursor: 0 },
            ]
        }

        function test_selection_is_clamped(data) {
            stored[chatA] = data.raw
            select(chatA)
            compare(strip.composer.cursorPosition, data.cursor)
            compare(strip.replyEventId, "")
        }

        function test_switching_saves_the_chat_being_left_at_once() {
            select(chatA)
            strip.composer.text = "черновик"
            strip.composer.cursorPosition = 8
            verify(strip.drafts.draftSaveTimer.running)
            select(chatB)
            verify(!strip.drafts.draftSaveTimer.running)
            const saves = savesOf(chatA)
            compare(saves.length, 1)
            compare(saves[0].args[1], '{"text":"черновик","replyId":"","preview":"","selection":8}')
            compare(savesOf(chatB).length, 0)
            compare(strip.composer.text, "")
            // Back again: the cache answers, the store is not read a second time.
            select(chatA)
            compare(strip.composer.text, "черновик")
            compare(fake.calls.filter(function (c) { return c.name === "load_conversation_draft" && c.args[0] === chatA }).length, 1)
        }

        function test_selecting_the_shown_chat_changes_nothing() {
            select(chatA)
            strip.composer.text = "x"
            fake.clearCalls()
            strip.syncConversationDraft()
            compare(fake.calls.length, 0)
            verify(strip.drafts.draftSaveTimer.running)
        }

        function test_debounce_saves_reply_changes_but_not_preview_alone() {
            select(chatA)
            strip.replyPreview = "p"
            verify(!strip.drafts.draftSaveTimer.running)
            strip.replyEventId = "r"
            verify(strip.drafts.draftSaveTimer.running)
            strip.drafts.draftSaveTimer.stop()
            strip.drafts.draftSaveTimer.triggered()
            compare(savesOf(chatA).length, 1)
            compare(JSON.parse(savesOf(chatA)[0].args[1]).replyId, "r")
        }

        function test_closing_saves_the_pending_keystroke() {
            select(chatA)
            strip.composer.text = "последнее"
            strip.drafts.flush()
            verify(!strip.drafts.draftSaveTimer.running)
            compare(JSON.parse(savesOf(chatA)[0].args[1]).text, "последнее")
        }

        function test_unreadable_draft_data() {
            return [
                { tag: "database unavailable", raw: "null" },
                { tag: "not JSON", raw: "{oops" },
                { tag: "bad selection", raw: '{"selection":-1}' },
                { tag: "array", raw: "[1]" },
            ]
        }

        function test_unreadable_draft(data) {
            stored[chatA] = data.raw
            select(chatA)
            verify(strip.composer.readOnly)
            compare(strip.composer.text, "")
            compare(fake.status, "Не удалось прочитать черновик. Данные сохранены; перезапустите приложение.")
            strip.requestReply("r-2", "q")
            strip.drafts.persistDraft()
            select(chatB)
            compare(savesOf(chatA).length, 0)
            verify(!strip.composer.readOnly)
            // The reply target survives in memory, but nothing is written.
            select(chatA)
            compare(strip.replyEventId, "r-2")
            verify(strip.composer.readOnly)
        }

        function test_too_long_draft_keeps_its_text_and_says_so_once() {
            select(chatA)
            const notice = findChild(strip, "draftTooLongNotice")
            // 40,000 quotes are 80,000 bytes once escaped in the JSON.
            const longText = "\"".repeat(40000)
            strip.composer.text = longText
            strip.drafts.persistDraft()
            compare(savesOf(chatA).length, 0)
            verify(notice.visible)
            compare(notice.text, "Черновик слишком длинный, чтобы сохранить его: после перезапуска он пропадёт.")
            compare(strip.composer.text, longText)
            const height = strip.height
            strip.drafts.persistDraft()
            verify(notice.visible)
            compare(strip.height, height)
            // Back under the limit: saved again and the notice goes away.
            strip.composer.text = "коротко"
            strip.drafts.persistDraft()
            compare(savesOf(chatA).length, 1)
            verify(!notice.visible)
            // The long text still follows the chat in memory.
            strip.composer.text = longText
            select(chatB)
            select(chatA)
            compare(strip.composer.text, longText)
        }

        function test_failure_watch_reports_once_per_episode() {
            const watch = strip.drafts.failureWatch
            verify(!watch.enabled)
            fake.activated = true
            verify(watch.enabled)
            const text = "Черновик пока не сохранён на диск. Проверьте свободное место."
            let sets = 0
            fake.statusChanged.connect(function () { if (fake.status === text) ++sets })
            // Each change of the backend's flag is told; a failure that lasts is told once.
            fake.draft_save_failing = true
            compare(sets, 1)
            fake.status = ""
            strip.drafts.checkDraftFailure()
            compare(sets, 1)
            fake.draft_save_failing = false
            fake.draft_save_failing = true
            compare(sets, 2)
            compare(fake.status, text)
            // Nothing is told while the device is not activated.
            fake.draft_save_failing = false
            fake.activated = false
            fake.draft_save_failing = true
            compare(sets, 2)
        }
    }
}

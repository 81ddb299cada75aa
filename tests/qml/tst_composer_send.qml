import QtQuick
import QtTest
import Quoralin.Orvik
import Quoralin.Testing

Item {
    id: scene
    width: 1000
    height: 400

    FakeChatBackend { id: fake }
    // A field elsewhere in the window, as the conversation search is.
    TextInput { id: otherField; width: 200; height: 30 }

    QtObject {
        id: fakeTimeline
        property bool followTail: false
        property int atEnd: 0
        property int marked: 0
        function positionViewAtEnd() { ++atEnd }
        function markTailRead() { ++marked }
    }

    Component {
        id: composerComponent
        Composer {
            width: scene.width
            y: scene.height - height
            backend: fake
            timeline: fakeTimeline
        }
    }

    TestCase {
        name: "ComposerSend"
        when: windowShown

        property var strip: null

        function init() {
            fake.clearCalls()
            fake.replies = ({})
            fake.conversation_count = 1
            fake.e2ee_ready = true
            fake.busy = false
            fake.recording = false
            fake.language = "ru"
            fake.selected_conversation_id = ""
            fakeTimeline.followTail = false
            fakeTimeline.atEnd = 0
            fakeTimeline.marked = 0
            strip = createTemporaryObject(composerComponent, scene)
            verify(strip)
            strip.composer.forceActiveFocus()
            verify(strip.composer.activeFocus)
        }

        function type(text) {
            strip.composer.text = text
            strip.composer.cursorPosition = strip.composer.length
        }

        function test_return_sends_trimmed_text_and_clears() {
            fake.reply("send_message", true)
            type("  \n слово \n ")
            keyClick(Qt.Key_Return)
            compare(fake.countOf("send_message"), 1)
            compare(fake.lastCall("send_message").args[0], "слово")
            compare(fake.lastCall("play_ui_sound").args[0], "message_out")
            compare(strip.composer.text, "")
            verify(fakeTimeline.followTail)
            tryCompare(fakeTimeline, "marked", 1)
            compare(fakeTimeline.atEnd, 1)
        }

        function test_keys_that_do_not_send_data() {
            return [
                { tag: "blank Return", text: " \n \t", key: Qt.Key_Return, mods: Qt.NoModifier, after: " \n \t" },
                { tag: "Shift+Return", text: "ab", key: Qt.Key_Return, mods: Qt.ShiftModifier, after: "ab\n" },
                { tag: "keypad Enter", text: "ab", key: Qt.Key_Enter, mods: Qt.KeypadModifier, after: "ab\n" },
            ]
        }

        function test_keys_that_do_not_send(data) {
            fake.reply("send_message", true)
            type(data.text)
            keyClick(data.key, data.mods)
            compare(fake.countOf("send_message"), 0)
            compare(fake.countOf("play_ui_sound"), 0)
            compare(strip.composer.text, data.after)
        }

        function test_ctrl_return_sends_like_return() {
            fake.reply("send_message", true)
            type("hi")
            keyClick(Qt.Key_Return, Qt.ControlModifier)
            compare(fake.lastCall("send_message").args[0], "hi")
            compare(strip.composer.text, "")
        }

        function test_refused_send_keeps_text_cursor_and_reply() {
            fake.reply("send_reply", false)
            strip.requestReply("11111111-2222-4333-8444-555555555555", "цитата")
            type("длинный текст")
            strip.composer.cursorPosition = 3
            keyClick(Qt.Key_Return)
            compare(fake.countOf("send_reply"), 1)
            compare(strip.composer.text, "длинный текст")
            compare(strip.composer.cursorPosition, 3)
            compare(strip.replyEventId, "11111111-2222-4333-8444-555555555555")
            compare(fake.countOf("play_ui_sound"), 0)
            verify(!fakeTimeline.followTail)
        }

        function test_reply_goes_through_send_reply_and_ends() {
            fake.reply("send_reply", true)
            strip.requestReply("11111111-2222-4333-8444-555555555555", "цитата")
            type(" ответ ")
            keyClick(Qt.Key_Return)
            compare(fake.lastCall("send_reply").args, ["11111111-2222-4333-8444-555555555555", "ответ"])
            compare(fake.countOf("send_message"), 0)
            compare(strip.replyEventId, "")
            compare(strip.replyPreview, "")
        }

        function test_reply_bar_shows_preview_and_escape_hides_it() {
            const bar = findChild(strip, "replyBar")
            const label = findChild(strip, "replyPreview")
            compare(strip.composerSurface.height, 48)
            verify(!bar.visible)
            strip.requestReply("11111111-2222-4333-8444-555555555555", "")
            verify(bar.visible)
            compare(label.text, "Исходное сообщение")
            fake.language = "en"
            compare(label.text, "Original message")
            strip.replyPreview = "quoted words"
            compare(label.text, "quoted words")
            compare(label.textFormat, Text.PlainText)
            compare(strip.composerSurface.height, 74)
            verify(strip.composer.activeFocus)
            keyClick(Qt.Key_Escape)
            verify(!bar.visible)
            compare(strip.replyEventId, "")
            compare(strip.composerSurface.height, 48)
        }

        function test_cancel_control_ends_reply() {
            strip.requestReply("11111111-2222-4333-8444-555555555555", "цитата")
            const cancel = findChild(strip, "cancelReplyMouse")
            cancel.forceActiveFocus()
            keyClick(Qt.Key_Space)
            compare(strip.replyEventId, "")
            compare(strip.replyPreview, "")
        }

        function test_long_text_caps_viewport_and_surface() {
            type("строка\n".repeat(30))
            compare(findChild(strip, "composerScroll").height, 120)
            compare(strip.composerSurface.height, 136)
            compare(strip.height, 160)
            strip.requestReply("11111111-2222-4333-8444-555555555555", "q")
            compare(strip.composerSurface.height, 164)
        }

        function test_surface_width_follows_pane() {
            compare(strip.composerSurface.width, 820)
            compare(strip.composerSurface.x, 90)
            strip.width = 700
            compare(strip.composerSurface.x, strip.contentGutter)
            compare(strip.composerSurface.width, 700 - 2 * strip.contentGutter)
        }

        function test_recording_hides_text_reply_and_attach() {
            type("написанное")
            strip.requestReply("11111111-2222-4333-8444-555555555555", "q")
            fake.recording = true
            verify(!findChild(strip, "composerScroll").visible)
            verify(!findChild(strip, "replyBar").visible)
            verify(!findChild(strip, "attachButton").visible)
            verify(findChild(strip, "recordingRow").visible)
            fake.recording = false
            verify(findChild(strip, "composerScroll").visible)
            compare(strip.composer.text, "написанное")
        }

        function test_attach_enabled_only_when_usable_data() {
            return [
                { tag: "ready", count: 1, e2ee: true, busy: false, enabled: true },
                { tag: "no conversations", count: 0, e2ee: true, busy: false, enabled: false },
                { tag: "no encryption", count: 1, e2ee: false, busy: false, enabled: false },
                { tag: "busy", count: 1, e2ee: true, busy: true, enabled: false },
            ]
        }

        function test_attach_enabled_only_when_usable(data) {
            fake.conversation_count = data.count
            fake.e2ee_ready = data.e2ee
            fake.busy = data.busy
            compare(strip.attachMouse.enabled, data.enabled)
        }

        function test_no_conversations_disables_the_text_area_but_return_still_sends_without_e2ee() {
            fake.e2ee_ready = false
            fake.reply("send_message", false)
            type("x")
            keyClick(Qt.Key_Return)
            compare(fake.countOf("send_message"), 1)
            fake.conversation_count = 0
            verify(!strip.composer.enabled)
            verify(!strip.composer.activeFocus)
        }

        // With no chat in the list the strip shows as unusable, and a press on it takes the
        // keyboard from the field that had it: what is typed next lands in neither.
        function test_no_chat_dims_the_strip_and_a_press_takes_the_keyboard() {
            otherField.forceActiveFocus()
            fake.conversation_count = 0
            verify(strip.composerSurface.opacity < 0.8)
            mouseClick(strip.composerSurface)
            verify(!otherField.activeFocus)
            keyClick(Qt.Key_A)
            compare(otherField.text, "")
            compare(strip.composer.text, "")
            fake.conversation_count = 1
            compare(strip.composerSurface.opacity, 1)
            mouseClick(strip.composer)
            verify(strip.composer.activeFocus)
        }

        function test_chosen_file_goes_to_the_backend_as_url() {
            const chosen = Qt.resolvedUrl("tst_composer_send.qml")
            verify(strip.attachmentPicker === null, "the picker is made on first use")
            const picker = strip.ensureAttachmentPicker()
            compare(strip.attachmentPicker, picker)
            picker.selectedFile = chosen
            picker.accepted()
            compare(fake.lastCall("send_attachment").args[0], chosen.toString())
            picker.rejected()
            compare(fake.countOf("send_attachment"), 1)
        }
    }
}

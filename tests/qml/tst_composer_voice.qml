import QtQuick
import QtTest
import Quoralin.Orvik
import Quoralin.Testing

Item {
    id: scene
    width: 1000
    height: 400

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
        name: "ComposerVoice"
        when: windowShown

        property var strip: null
        property var voice: null
        property var area: null
        // Whether the reply was already gone when the backend was asked to start.
        property var replyAtStart: null
        property var lockedAtStart: null

        function init() {
            fake.clearCalls()
            fake.replies = ({})
            fake.conversation_count = 1
            fake.e2ee_ready = true
            fake.busy = false
            fake.playing_voice = false
            fake.recording = false
            fake.reduced_motion = true
            fake.selected_conversation_id = ""
            strip = createTemporaryObject(composerComponent, scene)
            voice = strip.voiceButton
            area = voice.actionMouse
            replyAtStart = null
            lockedAtStart = null
            fake.reply("start_voice_recording", function () {
                replyAtStart = strip.replyEventId
                lockedAtStart = voice.recordLocked
                fake.recording = true
            })
        }

        function hold(dx, dy) {
            mousePress(area, 20, 20)
            if (dx !== 0 || dy !== 0) mouseMove(area, 20 + dx, 20 + dy, -1, Qt.LeftButton)
        }

        function icons() {
            return { mic: findChild(strip, "micActionIcon").opacity, send: findChild(strip, "sendActionIcon").opacity }
        }

        function test_text_present_sends_and_never_records() {
            fake.reply("send_message", true)
            strip.composer.text = "  hi  "
            compare(icons(), { mic: 0, send: 1 })
            compare(area.Accessible.name, "Отправить сообщение")
            mousePress(area, 20, 20)
            mouseMove(area, 20, -80, -1, Qt.LeftButton)
            compare(fake.countOf("start_voice_recording"), 0)
            mouseMove(area, 20, 20, -1, Qt.LeftButton)
            mouseRelease(area, 20, 20)
            compare(fake.lastCall("send_message").args[0], "hi")
            strip.composer.text = "again"
            area.forceActiveFocus()
            keyClick(Qt.Key_Space)
            compare(fake.lastCall("send_message").args[0], "again")
        }

        function test_hold_and_release_finishes_once() {
            strip.requestReply("11111111-2222-4333-8444-555555555555", "q")
            hold(0, 0)
            compare(fake.countOf("start_voice_recording"), 1)
            compare(replyAtStart, "")
            compare(voice.recordingElapsedMs, 0)
            compare(findChild(strip, "recordingHint").text, "↑ для фиксации · ← отмена")
            mouseRelease(area, 20, 20)
            compare(fake.countOf("finish_voice_recording"), 1)
            compare(fake.countOf("cancel_voice_recording"), 0)
        }

        function test_drag_distances_data() {
            return [
                { tag: "88 left finishes", dx: -88, dy: 0, back: null, finish: 1, cancel: 0, locked: false },
                { tag: "89 left cancels", dx: -89, dy: 0, back: null, finish: 0, cancel: 1, locked: false },
                { tag: "89 left and back to 80", dx: -89, dy: 0, back: -80, finish: 1, cancel: 0, locked: false },
                { tag: "72 up does not lock", dx: 0, dy: -72, back: null, finish: 1, cancel: 0, locked: false },
                { tag: "73 up locks", dx: 0, dy: -73, back: null, finish: 0, cancel: 0, locked: true },
                { tag: "both at once: the lock wins", dx: -100, dy: -100, back: null, finish: 0, cancel: 0, locked: true },
            ]
        }

        function test_drag_distances(data) {
            hold(data.dx, data.dy)
            if (data.back !== null) {
                verify(voice.recordCancelling)
                compare(findChild(strip, "recordingHint").text, "Отпустите для отмены")
                mouseMove(area, 20 + data.back, 20, -1, Qt.LeftButton)
                verify(!voice.recordCancelling)
            }
            compare(voice.recordLocked, data.locked)
            // Released away from the button, so no click follows.
            mouseRelease(area, 20 + (data.back !== null ? data.back : data.dx), 20 + data.dy)
            compare(fake.countOf("finish_voice_recording"), data.finish)
            compare(fake.countOf("cancel_voice_recording"), data.cancel)
            verify(!voice.recordCancelling)
        }

        function test_locked_recording_shows_send_and_is_sent_by_the_next_press() {
            hold(0, -73)
            compare(findChild(strip, "recordingHint").text, "Запись закреплена")
            verify(findChild(strip, "cancelRecording").visible)
            compare(icons(), { mic: 0, send: 1 })
            compare(area.Accessible.name, "Отправить голосовое")
            mouseRelease(area, 20, -53)
            compare(fake.countOf("finish_voice_recording"), 0)
            mousePress(area, 20, 20)
            compare(fake.countOf("finish_voice_recording"), 1)
            verify(!voice.recordLocked)
            mouseRelease(area, 20, 20)
            compare(fake.countOf("finish_voice_recording"), 2)
        }

        function test_locked_hold_released_over_the_button_sends_at_once() {
            hold(0, -73)
            mouseMove(area, 20, 20, -1, Qt.LeftButton)
            mouseRelease(area, 20, 20)
            compare(fake.countOf("finish_voice_recording"), 1)
            verify(!voice.recordLocked)
        }

        function test_keyboard_starts_locked_and_second_press_finishes() {
            strip.requestReply("11111111-2222-4333-8444-555555555555", "q")
            area.forceActiveFocus()
            keyClick(Qt.Key_Space)
            compare(lockedAtStart, true)
            compare(replyAtStart, "")
            verify(voice.recordLocked)
            keyClick(Qt.Key_Return)
            compare(fake.countOf("finish_voice_recording"), 1)
            verify(!voice.recordLocked)
            // An unlocked recording still running: another key does nothing.
            keyClick(Qt.Key_Space)
            compare(fake.countOf("start_voice_recording"), 1)
            compare(fake.countOf("finish_voice_recording"), 1)
        }

        function test_keypad_enter_is_not_bound() {
            area.forceActiveFocus()
            keyClick(Qt.Key_Enter, Qt.KeypadModifier)
            compare(fake.countOf("start_voice_recording"), 0)
        }

        function test_refused_keyboard_start_leaves_the_microphone() {
            fake.reply("start_voice_recording", function () { lockedAtStart = voice.recordLocked })
            area.forceActiveFocus()
            keyClick(Qt.Key_Space)
            compare(lockedAtStart, true)
            verify(!voice.recordLocked)
            compare(icons(), { mic: 1, send: 0 })
            compare(area.Accessible.name, "Записать голосовое")
        }

        function test_failed_capture_clears_the_lock() {
            area.forceActiveFocus()
            keyClick(Qt.Key_Space)
            verify(voice.recordLocked)
            fake.recording = false
            verify(!voice.recordLocked)
            compare(icons(), { mic: 1, send: 0 })
            // The next hold starts unlocked.
            hold(0, 0)
            verify(!voice.recordLocked)
            mouseRelease(area, 20, 20)
            compare(fake.countOf("finish_voice_recording"), 1)
        }

        function test_cancel_control_data() {
            return [{ tag: "click", key: 0 }, { tag: "Space", key: Qt.Key_Space }, { tag: "Return", key: Qt.Key_Return }]
        }

        function test_cancel_control(data) {
            area.forceActiveFocus()
            keyClick(Qt.Key_Space)
            const cancel = findChild(strip, "cancelRecordingMouse")
            if (data.key === 0) {
                mouseClick(cancel)
            } else {
                cancel.forceActiveFocus()
                keyClick(data.key)
            }
            verify(!voice.recordLocked)
            compare(fake.countOf("cancel_voice_recording"), 1)
            compare(fake.countOf("finish_voice_recording"), 0)
        }

        function test_disabled_button_ignores_new_input_but_a_hold_goes_on() {
            hold(0, 0)
            fake.busy = true
            mouseRelease(area, 20, 20)
            compare(fake.countOf("finish_voice_recording"), 1)
            fake.recording = false
            mousePress(area, 20, 20)
            mouseRelease(area, 20, 20)
            compare(fake.countOf("start_voice_recording"), 1)
            area.forceActiveFocus()
            verify(area.activeFocus)
            keyClick(Qt.Key_Space)
            compare(fake.countOf("start_voice_recording"), 1)
        }

        function test_enabled_conditions_data() {
            return [
                { tag: "no conversations", prop: "conversation_count", value: 0 },
                { tag: "no encryption", prop: "e2ee_ready", value: false },
                { tag: "busy", prop: "busy", value: true },
                { tag: "playing a voice note", prop: "playing_voice", value: true },
            ]
        }

        function test_enabled_conditions(data) {
            verify(voice.inputEnabled)
            fake[data.prop] = data.value
            verify(!voice.inputEnabled)
        }

        function test_clock_text() {
            const clock = findChild(strip, "recordingClock")
            const cases = [[0, "00:00.0"], [900, "00:00.9"], [1000, "00:01"], [60000, "01:00"]]
            for (let i = 0; i < cases.length; ++i) {
                voice.recordingElapsedMs = cases[i][0]
                compare(clock.text, cases[i][1])
            }
            hold(0, 0)
            compare(clock.text, "00:00.0")
        }
    }
}

import QtQuick
import QtTest
import Quoralin.Orvik
import Quoralin.Testing

TestCase {
    id: testCase
    name: "CallOverlay"
    width: 780
    height: 520
    visible: true
    when: windowShown

    Component { id: fakeComponent; FakeChatBackend { activated: true } }
    Component { id: hostComponent; WindowHostStub {} }
    Component { id: overlayComponent; CallOverlay { anchors.fill: parent } }

    property var backend
    property var host
    property var overlay

    function init() {
        backend = createTemporaryObject(fakeComponent, testCase)
        host = createTemporaryObject(hostComponent, testCase)
        overlay = createTemporaryObject(overlayComponent, testCase, { backend: backend, host: host })
    }

    function cleanup() {
        overlay.destroy()
        wait(0)
        Theme.reducedMotion = false
        testCase.width = 780
        testCase.height = 520
    }

    function text(name) { return findChild(overlay, name).text }
    function shownColumns() {
        const out = []
        for (const name of ["muteColumn", "answerColumn", "hangupColumn"])
            if (findChild(overlay, name).visible) out.push(name)
        return out
    }
    function mouseOf(name) { return findChild(overlay, name).mouse }

    function test_visibility_data() {
        return [
            { tag: "idle", activated: true, active: false, incoming: false, phase: "idle", shown: false },
            { tag: "incoming", activated: true, active: false, incoming: true, phase: "incoming", shown: true },
            { tag: "dialing", activated: true, active: true, incoming: false, phase: "dialing", shown: true },
            { tag: "phase alone", activated: true, active: false, incoming: false, phase: "incoming", shown: false },
            { tag: "not activated", activated: false, active: true, incoming: true, phase: "dialing", shown: false },
        ]
    }

    function test_visibility(data) {
        backend.activated = data.activated
        backend.call_active = data.active
        backend.incoming_call = data.incoming
        backend.call_phase = data.phase
        compare(overlay.visible, data.shown)
    }

    function test_incoming_then_answered() {
        Theme.reducedMotion = true
        // Another chat is open: the card names the caller's chat.
        backend.selected_title = "вера"
        backend.call_title = "алиса"
        backend.incoming_call = true
        backend.call_phase = "incoming"
        compare(text("statusLine"), "Входящий аудиозвонок")
        compare(findChild(overlay, "callAvatar").initials, "АЛ")
        compare(text("peerTitle"), "алиса")
        verify(!findChild(overlay, "voiceLine").visible)
        compare(shownColumns(), ["answerColumn", "hangupColumn"])
        compare(mouseOf("hangupColumn").accessibleName, "Отклонить звонок")
        verify(Qt.colorEqual(overlay.card.border.color, "#397e70"))

        host.callSeconds = 42
        backend.reply("answer_incoming_call", function () {
            backend.incoming_call = false
            backend.call_active = true
            backend.call_phase = "connecting"
            backend.call_state = "Защищённый звонок подключается…"
        })
        waitForRendering(overlay)
        mouseClick(findChild(overlay, "answerColumn").circle)
        compare(backend.countOf("answer_incoming_call"), 1)
        compare(host.callSeconds, 0)
        // Answered, the media not yet up: no clock beside the state.
        compare(text("statusLine"), "Защищённый звонок подключается…")
        backend.call_phase = "connected"
        backend.call_state = "Соединение установлено"
        compare(text("statusLine"), "Соединение установлено · 00:00")
        compare(shownColumns(), ["muteColumn", "hangupColumn"])
        compare(mouseOf("hangupColumn").accessibleName, "Завершить звонок")
        verify(Qt.colorEqual(overlay.card.border.color, "#31526d"))
        host.callSeconds = 65
        compare(text("statusLine"), "Соединение установлено · 01:05")
    }

    function test_red_button_data() {
        return [
            { tag: "ringing", active: false, incoming: true, call: "reject_incoming_call", columns: ["answerColumn", "hangupColumn"] },
            { tag: "in call", active: true, incoming: false, call: "toggle_call", columns: ["muteColumn", "hangupColumn"] },
            { tag: "both", active: true, incoming: true, call: "reject_incoming_call", columns: ["muteColumn", "answerColumn", "hangupColumn"] },
        ]
    }

    function test_red_button(data) {
        backend.call_active = data.active
        backend.incoming_call = data.incoming
        compare(shownColumns(), data.columns)
        const hangup = mouseOf("hangupColumn")
        hangup.forceActiveFocus()
        keyClick(Qt.Key_Enter)
        compare(backend.calls.length, 0, "keypad Enter does nothing")
        keyClick(Qt.Key_Return)
        compare(backend.countOf(data.call), 1)
        compare(backend.calls.length, 1)
    }

    function test_tab_order_in_the_row() {
        backend.call_active = true
        mouseOf("muteColumn").forceActiveFocus()
        keyClick(Qt.Key_Tab)
        verify(mouseOf("hangupColumn").activeFocus)
        backend.call_active = false
        backend.incoming_call = true
        mouseOf("answerColumn").forceActiveFocus()
        keyClick(Qt.Key_Tab)
        verify(mouseOf("hangupColumn").activeFocus)
        keyClick(Qt.Key_Return)
        compare(backend.countOf("reject_incoming_call"), 1)
    }

    function test_voice_line_data() {
        return [
            { tag: "silent", muted: false, peerMuted: false, speaking: false, text: "Собеседник не говорит", colour: "#8e9ba8" },
            { tag: "speaking", muted: false, peerMuted: false, speaking: true, text: "Собеседник говорит", colour: "#6fc9a8" },
            { tag: "peer muted", muted: false, peerMuted: true, speaking: false, text: "Собеседник выключил микрофон", colour: "#ff9aa2" },
            { tag: "muted, peer speaking", muted: true, peerMuted: false, speaking: true, text: "Ваш микрофон выключен", colour: "#6fc9a8" },
            { tag: "both muted", muted: true, peerMuted: true, speaking: false, text: "Ваш микрофон выключен", colour: "#ff9aa2" },
        ]
    }

    function test_voice_line(data) {
        backend.call_active = true
        backend.call_phase = "connected"
        backend.call_muted = data.muted
        backend.call_peer_muted = data.peerMuted
        backend.call_peer_speaking = data.speaking
        const line = findChild(overlay, "voiceLine")
        verify(line.visible)
        compare(line.text, data.text)
        verify(Qt.colorEqual(line.color, data.colour))
        compare(findChild(overlay, "speakingRing").opacity > 0, data.speaking)
    }

    function test_mute_button_and_english() {
        Theme.reducedMotion = true
        backend.language = "en"
        backend.call_active = true
        backend.call_state = "Вызываем собеседника…"
        const mute = findChild(overlay, "muteColumn")
        compare(mute.caption, "Microphone")
        compare(mute.accessibleName, "Mute microphone")
        backend.reply("toggle_call_mute", function () { backend.call_muted = !backend.call_muted })
        waitForRendering(overlay)
        mouseClick(mute.circle)
        compare(mute.caption, "Unmute")
        verify(Qt.colorEqual(mute.circle.color, "#ffffff"))
        compare(findChild(overlay, "voiceLine").text, "Your microphone is muted")
        compare(text("statusLine"), "Вызываем собеседника…")
        compare(text("peerTitle"), "Secure call")
        compare(findChild(overlay, "callAvatar").initials, "?")
        mouseClick(mute.circle)
        compare(backend.countOf("toggle_call_mute"), 2)
        verify(!backend.call_muted)
    }

    // The controls stay inside the card at every window size the window allows; at large
    // sizes the column keeps its natural layout, at the smallest a compact one.
    function test_controls_inside_card_data() {
        return [ { tag: "minimum", w: 780, h: 520 }, { tag: "default", w: 1180, h: 760 }, { tag: "tall", w: 1180, h: 1000 } ]
    }

    function test_controls_inside_card(data) {
        testCase.width = data.w
        testCase.height = data.h
        backend.call_active = true
        const card = overlay.card
        const controls = overlay.controls
        const upper = findChild(overlay, "callUpperArea")
        waitForRendering(overlay)
        const margin = data.tag === "minimum" ? 20 : 38
        verify(controls.y + controls.height <= card.height - margin + 0.5,
               "controls end at " + (controls.y + controls.height) + " in a card of " + card.height)
        compare(controls.y, upper.y + upper.height + (data.tag === "minimum" ? 16 : 58))
        const natural = upper.contentHeight
        if (upper.height >= natural) {
            verify(!upper.interactive)
            compare(upper.height, natural)
        } else {
            verify(upper.interactive && upper.clip)
        }
        // The smallest window's card packs the column closer instead of scrolling it.
        compare(card.compact, data.tag === "minimum")
        verify(!upper.interactive)
    }
}

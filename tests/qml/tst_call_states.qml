import QtQuick
import QtTest
import Quoralin.Orvik
import Quoralin.Testing

// The call layer through every state a call passes, in both languages, read from the item
// tree as a person sees it: the exact texts, and nothing overlapping or running off the card.
TestCase {
    id: testCase
    name: "CallStates"
    width: 1180
    height: 760
    visible: true
    when: windowShown

    Component { id: fakeComponent; FakeChatBackend { activated: true; call_title: "Анна Смирнова"; selected_title: "Вера" } }
    Component { id: hostComponent; WindowHostStub {} }
    Component { id: overlayComponent; CallOverlay { anchors.fill: parent } }

    property var backend
    property var host
    property var overlay

    function init() {
        failOnWarning(/./)
        Theme.reducedMotion = true
        backend = createTemporaryObject(fakeComponent, testCase)
        host = createTemporaryObject(hostComponent, testCase, { callSeconds: 83 })
        overlay = createTemporaryObject(overlayComponent, testCase, { backend: backend, host: host })
    }

    function cleanup() {
        overlay.destroy()
        wait(0)
        Theme.reducedMotion = false
        testCase.width = 1180
        testCase.height = 760
    }

    function named(name) { return findChild(overlay, name) }

    // [x, y, right, bottom] of an item in the card's coordinates.
    function box(item) {
        const p = item.mapToItem(overlay.card, 0, 0)
        return [p.x, p.y, p.x + item.width, p.y + item.height]
    }
    function overlaps(a, b) { return a[0] < b[2] - 0.5 && b[0] < a[2] - 0.5 && a[1] < b[3] - 0.5 && b[1] < a[3] - 0.5 }

    // Every visible text sits inside the card and shows all of itself (or an ellipsis).
    function checkTexts() {
        const card = overlay.card
        const texts = ["e2eeBadge", "peerTitle", "statusLine", "voiceLine", "callKeyNote"].map(named)
        for (const name of ["muteColumn", "answerColumn", "hangupColumn"]) {
            const column = named(name)
            if (column.visible) texts.push(column.children[1])
        }
        for (const t of texts) {
            if (!t.visible) continue
            const b = box(t)
            verify(b[0] >= -0.5 && b[2] <= card.width + 0.5 && b[1] >= -0.5 && b[3] <= card.height + 0.5,
                   "\"" + t.text + "\" lies inside the card: " + b)
            verify(t.elide !== Text.ElideNone || t.wrapMode !== Text.NoWrap || t.contentWidth <= t.width + 0.5,
                   "\"" + t.text + "\" fits its box")
            verify(t.lineCount >= 1 && t.contentHeight <= t.height + 0.5, "\"" + t.text + "\" is not cut vertically")
        }
    }

    // The column's parts follow each other top to bottom, and the buttons stand side by side.
    function checkNoOverlap() {
        const upper = named("callUpperArea")
        const column = upper.contentItem.children[0]
        // What the scrolling upper part clips away is not on screen.
        const view = box(upper)
        const parts = []
        for (let i = 0; i < column.children.length; ++i) {
            const c = column.children[i]
            if (!c.visible || c.height <= 1) continue
            const b = box(c)
            const seen = [b[0], Math.max(b[1], view[1]), b[2], Math.min(b[3], view[3])]
            if (seen[3] > seen[1]) parts.push(seen)
        }
        parts.push(box(overlay.controls))
        for (let i = 1; i < parts.length; ++i)
            verify(parts[i][1] >= parts[i - 1][3] - 0.5, "part " + i + " starts below part " + (i - 1))
        const buttons = ["muteColumn", "answerColumn", "hangupColumn"].map(named).filter(c => c.visible).map(box)
        for (let i = 1; i < buttons.length; ++i)
            verify(buttons[i][0] >= buttons[i - 1][2] + 27.5, "buttons stand 28 px apart")
        const c = box(overlay.controls)
        verify(c[0] >= 0 && c[2] <= overlay.card.width && c[3] <= overlay.card.height - overlay.card.margin + 0.5, "controls inside the card")
    }

    function captions() {
        const out = []
        for (const name of ["muteColumn", "answerColumn", "hangupColumn"]) {
            const column = named(name)
            if (column.visible) out.push(column.caption)
        }
        return out
    }

    // What the backend sets in each state; `status` and `captions` are what the card shows. The
    // clock stands beside the state, and the contact's voice line under it, only once the media
    // is connected.
    function test_states_data() {
        const rows = [
            { tag: "incoming", incoming: true, phase: "incoming", state: "Нет активного звонка",
              ru: { status: "Входящий аудиозвонок", voice: null, captions: ["Ответить", "Отклонить"] },
              en: { status: "Incoming audio call", voice: null, captions: ["Answer", "Decline"] } },
            { tag: "dialing", active: true, phase: "dialing", state: "Вызываем собеседника…",
              ru: { status: "Вызываем собеседника…", voice: null, captions: ["Микрофон", "Завершить"] },
              en: { status: "Вызываем собеседника…", voice: null, captions: ["Microphone", "End"] } },
            { tag: "connecting", active: true, phase: "connecting", state: "Собеседник ответил",
              ru: { status: "Собеседник ответил", voice: null, captions: ["Микрофон", "Завершить"] },
              en: { status: "Собеседник ответил", voice: null, captions: ["Microphone", "End"] } },
            { tag: "answered here, media not yet up", active: true, phase: "connecting", state: "Защищённый звонок подключается…",
              ru: { status: "Защищённый звонок подключается…", voice: null, captions: ["Микрофон", "Завершить"] },
              en: { status: "Защищённый звонок подключается…", voice: null, captions: ["Microphone", "End"] } },
            { tag: "connected, peer speaking", active: true, phase: "connected", state: "Соединение установлено", speaking: true,
              ru: { status: "Соединение установлено · 01:23", voice: "Собеседник говорит", captions: ["Микрофон", "Завершить"] },
              en: { status: "Соединение установлено · 01:23", voice: "The contact is speaking", captions: ["Microphone", "End"] } },
            { tag: "connected, muted", active: true, phase: "connected", state: "Соединение установлено", muted: true,
              ru: { status: "Соединение установлено · 01:23", voice: "Ваш микрофон выключен", captions: ["Включить", "Завершить"] },
              en: { status: "Соединение установлено · 01:23", voice: "Your microphone is muted", captions: ["Unmute", "End"] } },
            { tag: "ending", active: true, phase: "ending", state: "Завершаем звонок…",
              ru: { status: "Завершаем звонок…", voice: null, captions: ["Микрофон", "Завершить"] },
              en: { status: "Завершаем звонок…", voice: null, captions: ["Microphone", "End"] } },
            { tag: "declined by the peer", active: true, phase: "declined", state: "Собеседник отклонил звонок",
              ru: { status: "Собеседник отклонил звонок", voice: null, captions: ["Микрофон", "Завершить"] },
              en: { status: "Собеседник отклонил звонок", voice: null, captions: ["Microphone", "End"] } },
            { tag: "ended by the peer", active: true, phase: "ended", state: "Собеседник завершил звонок", peerMuted: true,
              ru: { status: "Собеседник завершил звонок", voice: null, captions: ["Микрофон", "Завершить"] },
              en: { status: "Собеседник завершил звонок", voice: null, captions: ["Microphone", "End"] } },
            { tag: "missed", active: true, phase: "missed", state: "Не удалось дозвониться",
              ru: { status: "Не удалось дозвониться", voice: null, captions: ["Микрофон", "Завершить"] },
              en: { status: "Не удалось дозвониться", voice: null, captions: ["Microphone", "End"] } },
            { tag: "second offer during a call", active: true, incoming: true, phase: "connected", state: "Соединение установлено",
              ru: { status: "Входящий аудиозвонок", voice: "Собеседник не говорит", captions: ["Микрофон", "Ответить", "Отклонить"] },
              en: { status: "Incoming audio call", voice: "The contact is silent", captions: ["Microphone", "Answer", "Decline"] } },
        ]
        const out = []
        for (const size of [{ name: "smallest", w: 780, h: 520 }, { name: "default", w: 1180, h: 760 },
                            { name: "wide and tall", w: 1600, h: 1000 }])
            for (const language of ["ru", "en"])
                for (const r of rows)
                    out.push(Object.assign({}, r, { tag: r.tag + ", " + language + ", " + size.name, language: language,
                                                    w: size.w, h: size.h, want: r[language] }))
        return out
    }

    // Whether the contact speaks is told once the audio is connected, and stays to the call's
    // end; before that only this side's own mute is.
    function test_voice_line_waits_for_the_audio() {
        const line = named("voiceLine")
        backend.call_active = true
        backend.call_phase = "dialing"
        verify(!line.visible)
        backend.call_muted = true
        verify(line.visible)
        compare(line.text, "Ваш микрофон выключен")
        backend.call_muted = false
        backend.call_phase = "connecting"
        verify(!line.visible)
        backend.call_phase = "connected"
        verify(line.visible)
        compare(line.text, "Собеседник не говорит")
        backend.call_phase = "ending"
        verify(line.visible, "the call was connected")
        backend.call_active = false
        backend.call_phase = "dialing"
        backend.call_active = true
        verify(!line.visible, "a new call starts unconnected")
    }

    function test_states(data) {
        testCase.width = data.w
        testCase.height = data.h
        backend.language = data.language
        backend.call_active = data.active === true
        backend.incoming_call = data.incoming === true
        backend.call_phase = data.phase
        backend.call_state = data.state
        backend.call_muted = data.muted === true
        backend.call_peer_muted = data.peerMuted === true
        backend.call_peer_speaking = data.speaking === true
        waitForRendering(overlay)
        verify(overlay.visible)
        const en = data.language === "en"
        compare(named("e2eeBadge").text, en ? "SECURED WITH E2EE" : "ЗАЩИЩЕНО E2EE")
        compare(named("peerTitle").text, "Анна Смирнова")
        compare(named("callAvatar").initials, "АН")
        compare(named("statusLine").text, data.want.status)
        compare(named("voiceLine").visible, data.want.voice !== null)
        if (data.want.voice !== null) compare(named("voiceLine").text, data.want.voice)
        compare(named("callKeyNote").text, en ? "The call key exists only on your devices"
                                              : "Ключ звонка создан только на ваших устройствах")
        compare(captions(), data.want.captions)
        compare(named("hangupColumn").accessibleName,
                data.incoming ? (en ? "Decline call" : "Отклонить звонок") : (en ? "End call" : "Завершить звонок"))
        // At every size the window allows the whole column shows without scrolling; only the
        // smallest window packs it closer.
        verify(!named("callUpperArea").interactive)
        compare(overlay.card.compact, data.h < 600)
        const ring = named("pulseRing").mapToItem(overlay.card, 0, 0)
        const avatar = named("callAvatar").mapToItem(overlay.card, 0, 0)
        compare(ring.y + named("pulseRing").height / 2, avatar.y + named("callAvatar").height / 2, "the pulse ring is centred on the avatar")
        checkTexts()
        checkNoOverlap()
    }

    // A name wider than the card is cut with an ellipsis inside it, in either language.
    function test_long_title_stays_on_the_card() {
        backend.call_title = "Анна-Мария Александровна Константинопольская-Щербатова"
        backend.call_active = true
        backend.call_phase = "connected"
        backend.call_state = "Соединение установлено"
        waitForRendering(overlay)
        const title = named("peerTitle")
        verify(title.implicitWidth > overlay.card.width, "the name is wider than the card")
        verify(title.truncated)
        compare(title.width, named("callUpperArea").width)
        checkTexts()
        backend.call_title = "Аня"
        verify(!named("peerTitle").truncated)
        compare(named("peerTitle").width, named("peerTitle").implicitWidth)
    }

    // Below the smallest window (a card shorter than its compact column) the upper part
    // scrolls and the controls stay whole on the card.
    function test_short_card_scrolls_and_keeps_the_controls_whole_data() {
        return [ { tag: "ru", language: "ru" }, { tag: "en", language: "en" } ]
    }
    function test_short_card_scrolls_and_keeps_the_controls_whole(data) {
        testCase.width = 780
        testCase.height = 400
        backend.language = data.language
        backend.call_active = true
        backend.incoming_call = true
        waitForRendering(overlay)
        verify(overlay.card.compact)
        const upper = named("callUpperArea")
        verify(upper.interactive && upper.clip)
        checkNoOverlap()
        for (const name of ["muteColumn", "answerColumn", "hangupColumn"]) {
            const caption = box(named(name).children[1])
            verify(caption[3] <= overlay.card.height, name + "'s caption shows")
        }
        // The lowest text of the column can be scrolled into view.
        const note = named("callKeyNote")
        upper.contentY = upper.contentHeight - upper.height
        const seen = note.mapToItem(upper, 0, 0)
        verify(seen.y >= -0.5 && seen.y + note.height <= upper.height + 0.5, "the note scrolls into view")
    }

    // A press on the card's blank part reaches nothing beneath it; one beside the card does.
    Component {
        id: beneathComponent
        MouseArea {
            property int presses: 0
            property int wheels: 0
            anchors.fill: parent
            hoverEnabled: true
            onPressed: ++presses
            onWheel: ++wheels
        }
    }
    function test_card_keeps_the_pointer_from_what_lies_beneath() {
        const beneath = createTemporaryObject(beneathComponent, testCase, { z: -1 })
        backend.call_active = true
        waitForRendering(overlay)
        const card = overlay.card
        mouseClick(card, 30, card.height / 2)
        mouseWheel(card, 30, card.height / 2, 0, -120)
        compare(beneath.presses, 0)
        compare(beneath.wheels, 0)
        mouseMove(card, 30, card.height / 2)
        verify(!beneath.containsMouse, "hovering the card leaves what is beneath unhovered")
        mouseClick(overlay, 10, 10)
        compare(beneath.presses, 1, "beside the card the window beneath is reachable")
        mouseClick(named("hangupColumn").circle)
        compare(backend.countOf("toggle_call"), 1)
        compare(beneath.presses, 1)
    }
}

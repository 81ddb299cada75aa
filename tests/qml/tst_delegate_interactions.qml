import QtQuick
import QtQuick.Controls
import QtTest
import Quoralin.Orvik
import Quoralin.Testing
import "delegate_rows.js" as Rows

TestCase {
    id: test
    name: "DelegateInteractions"
    when: windowShown
    visible: true
    width: 900
    height: 500

    FakeChatBackend { id: fake }
    // The parent sees every key the row lets through.
    Item {
        id: host
        width: 800
        height: 400
        property var keys: []
        Keys.onPressed: event => {
            if (event.key !== Qt.Key_Shift && event.key !== Qt.Key_Control) keys.push(event.key)
        }
    }
    Component { id: rowComponent; MessageDelegate { backend: fake; contentStamp: "s1"; eventId: ""; width: 800 } }
    SignalSpy { id: actions; signalName: "actionsRequested" }
    SignalSpy { id: replies; signalName: "replyRequested" }
    SignalSpy { id: navigations; signalName: "replyNavigateRequested" }
    SignalSpy { id: links; signalName: "linkRequested" }

    function make(rows, index) {
        Rows.install(fake, rows)
        host.keys = []
        const row = createTemporaryObject(rowComponent, host, { index: index || 0 })
        for (const spy of [actions, replies, navigations, links]) {
            spy.clear()
            spy.target = row
        }
        return row
    }
    function bubbleOf(row) { return findChild(row, "messageBubble") }

    // In row coordinates: the bubble itself moves with the drag.
    function drag(row, dx, check) {
        const bubble = bubbleOf(row)
        const x = bubble.x + 6
        const y = bubble.y + bubble.height / 2
        mousePress(row, x, y)
        const steps = 8
        for (let i = 1; i <= steps; ++i) mouseMove(row, x + dx * i / steps, y, -1, Qt.LeftButton)
        if (check) check()
        mouseRelease(row, x + dx, y)
    }

    function test_reply_drag_thresholds_data() {
        return [
            { tag: "55 px", dx: 55, emitted: false },
            { tag: "56 px", dx: 56, emitted: true },
            { tag: "100 px", dx: 100, emitted: true },
            { tag: "leftwards", dx: -80, emitted: false },
        ]
    }
    function test_reply_drag_thresholds(data) {
        const row = make([{ text: "drag me" }])
        const glyph = findChild(row, "replyGlyph")
        drag(row, data.dx, () => {
            compare(row.replyDragOffset, Math.max(0, Math.min(72, data.dx)))
            compare(bubbleOf(row).x, 4 + row.replyDragOffset)
            compare(glyph.visible, data.dx > 8)
            if (data.dx > 8) {
                compare(glyph.opacity, Math.min(1, data.dx / 56))
                compare(glyph.x, bubbleOf(row).x - 32)
            }
        })
        compare(replies.count, data.emitted ? 1 : 0)
        if (data.emitted) {
            compare(replies.signalArguments[0][0], 0)
            compare(replies.signalArguments[0][1], "drag me")
        }
        compare(row.replyDragOffset, 0)
        verify(!glyph.visible)
    }

    function test_reply_glyph_fades_in() {
        const row = make([{}])
        const glyph = findChild(row, "replyGlyph")
        const bubble = bubbleOf(row)
        const y = bubble.y + 10
        mousePress(row, 10, y)
        const seen = []
        // Past the drag threshold first; once active the offset follows the pointer.
        for (const dx of [30, 8, 9, 28]) {
            mouseMove(row, 10 + dx, y, -1, Qt.LeftButton)
            seen.push([row.replyDragOffset, glyph.visible, glyph.opacity])
        }
        mouseRelease(row, 38, y)
        compare(seen[1], [8, false, 8 / 56])
        compare(seen[2], [9, true, 9 / 56])
        compare(seen[3], [28, true, 0.5])
        compare(glyph.y, bubble.y + Math.max(8, bubble.height / 2 - glyph.height / 2))
    }

    function test_action_keys_data() {
        return [
            { tag: "Menu", key: Qt.Key_Menu, mods: Qt.NoModifier, emitted: true },
            { tag: "Shift+F10", key: Qt.Key_F10, mods: Qt.ShiftModifier, emitted: true },
            { tag: "Ctrl+Shift+F10", key: Qt.Key_F10, mods: Qt.ShiftModifier | Qt.ControlModifier, emitted: true },
            { tag: "F10 alone", key: Qt.Key_F10, mods: Qt.NoModifier, emitted: false },
            { tag: "Return", key: Qt.Key_Return, mods: Qt.NoModifier, emitted: false },
        ]
    }
    function test_action_keys(data) {
        const row = make([{ text: "keys" }])
        bubbleOf(row).forceActiveFocus()
        keyClick(data.key, data.mods)
        compare(actions.count, data.emitted ? 1 : 0)
        compare(host.keys.length, data.emitted ? 0 : 1)
        if (data.emitted) {
            compare(actions.signalArguments[0][0], 0)
            compare(actions.signalArguments[0][1], "")
            verify(actions.signalArguments[0][2] === findChild(row, "messageActionsButton"))
        }
    }

    function test_actions_pass_the_selection() {
        const row = make([{ text: "hello brave world" }])
        const body = findChild(row, "messageBody")
        body.forceActiveFocus()
        body.select(6, 11)
        keyClick(Qt.Key_Menu)
        compare(actions.signalArguments[0][1], "brave")
        mouseClick(bubbleOf(row), 4, 4, Qt.RightButton)
        compare(actions.count, 2)
        compare(actions.signalArguments[1][1], "brave")

        const voice = make([{ kind: "voice", transcript: "words said aloud" }])
        findChild(voice, "voiceTranscript").select(0, 5)
        mouseClick(bubbleOf(voice), 4, 4, Qt.RightButton)
        compare(actions.signalArguments[0][1], "words")
    }

    function test_action_button() {
        const mine = make([{ own: true, text: "mine" }])
        const button = findChild(mine, "messageActionsButton")
        const b = bubbleOf(mine)
        compare(button.x, b.x - 36 - 8)
        compare(button.y, b.y + 4)
        compare(button.opacity, 0)
        mouseMove(mine, 790, b.y + 10)
        compare(button.opacity, 1)
        mouseMove(test, 880, 480)
        compare(button.opacity, 0)

        const theirs = make([{ text: "theirs" }])
        const other = findChild(theirs, "messageActionsButton")
        compare(other.x, bubbleOf(theirs).x + bubbleOf(theirs).width + 8)
        mouseClick(other)
        compare(actions.count, 1)
        const area = findChild(theirs, "messageActionsMouse")
        area.forceActiveFocus()
        compare(other.opacity, 1)
        for (const key of [Qt.Key_Return, Qt.Key_Enter, Qt.Key_Space, Qt.Key_Menu]) keyClick(key)
        keyClick(Qt.Key_F10, Qt.ShiftModifier)
        compare(actions.count, 6)
        keyClick(Qt.Key_A)
        compare(actions.count, 6)
    }

    // On a tall bubble the menu is anchored at "⋯", at the bubble's top, however it is asked for.
    function test_menu_anchor_is_the_action_button_on_a_tall_bubble() {
        const row = make([{ text: "строка\n".repeat(30) }])
        const b = bubbleOf(row)
        verify(b.height > 300)
        const button = findChild(row, "messageActionsButton")
        mouseMove(row, b.x + 10, b.y + 10)
        mouseClick(button)
        mouseClick(b, 4, 4, Qt.RightButton)
        b.forceActiveFocus()
        keyClick(Qt.Key_Menu)
        compare(actions.count, 3)
        for (let i = 0; i < 3; ++i) {
            const anchor = actions.signalArguments[i][2]
            const bottom = anchor.mapToItem(b, 0, anchor.height).y
            verify(bottom < 60, "the menu opens " + bottom + " px below the bubble's top")
        }
    }

    function test_reply_excerpt() {
        const row = make([{ kind: "reply", text: "answer", reply: "the question" }])
        const excerpt = findChild(row, "replyExcerpt")
        verify(excerpt.visible)
        bubbleOf(row).forceActiveFocus()
        keyClick(Qt.Key_Tab)
        verify(excerpt.activeFocus)
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Space)
        mouseClick(excerpt)
        compare(navigations.count, 3)
        compare(navigations.signalArguments[0][0], 0)
        // Keys it does not take reach the bubble.
        keyClick(Qt.Key_Menu)
        compare(actions.count, 1)

        const voice = make([{ kind: "voice", reply: "x" }])
        fake.reply("message_has_reply", true)
        voice.contentStamp = "s2"
        verify(voice.hasReply)
        // A voice row makes no excerpt: nothing to show or to tab to.
        compare(findChild(voice, "replyExcerpt"), null)
    }

    function test_failure_tool_tip() {
        const failed = make([{ own: true, failed: true, error: "<b>Сервер</b> недоступен" }])
        const b = bubbleOf(failed)
        const loader = findChild(failed, "failureToolTip")
        verify(!loader.item)
        mouseMove(b, b.width / 2, b.height / 2)
        const tip = loader.item
        compare(tip.delay, 350)
        compare(tip.text, "<b>Сервер</b> недоступен")
        compare(tip.contentItem.textFormat, Text.PlainText)
        tryVerify(() => tip.opened, 3000)
        mouseMove(test, 880, 480)
        verify(!loader.item)

        const noText = make([{ own: true, failed: true }])
        mouseMove(bubbleOf(noText), 10, 10)
        compare(findChild(noText, "failureToolTip").item.text, "Not sent")

        const fine = make([{ text: "fine" }])
        mouseMove(bubbleOf(fine), 10, 10)
        verify(!findChild(fine, "failureToolTip").item)
    }

    function test_links_in_body() {
        const row = make([{ text: "link", html: '<p><a href="https://example.org/a?b=1">link</a></p>' }])
        const body = findChild(row, "messageBody")
        mouseClick(body, 8, body.height / 2)
        compare(links.count, 1)
        compare(links.signalArguments[0][0], "https://example.org/a?b=1")

        const plain = make([{ text: "no link here" }])
        const plainBody = findChild(plain, "messageBody")
        mouseClick(plainBody, 8, plainBody.height / 2)
        compare(links.count, 0)
    }
}

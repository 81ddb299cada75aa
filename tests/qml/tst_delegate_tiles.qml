import QtQuick
import QtQuick.Controls
import QtTest
import Quoralin.Orvik
import Quoralin.Testing
import "delegate_rows.js" as Rows

TestCase {
    id: test
    name: "DelegateTiles"
    when: windowShown
    visible: true
    width: 1000
    height: 800

    readonly property string png: "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="

    FakeChatBackend { id: fake }
    Component { id: rowComponent; MessageDelegate { backend: fake; contentStamp: "s1"; eventId: ""; width: 1000 } }
    Component { id: boxComponent; MediaAttachment { width: 412 } }
    Component { id: callComponent; CallEvent { width: 240 } }
    SignalSpy { id: requests; signalName: "attachmentRequested" }
    SignalSpy { id: calls; signalName: "callRequested" }
    SignalSpy { id: actions; signalName: "actionsRequested" }

    function make(rows, index, props) {
        Rows.install(fake, rows)
        fake.clearCalls()
        const row = createTemporaryObject(rowComponent, test, Object.assign({ index: index || 0 }, props || {}))
        for (const spy of [requests, calls, actions]) { spy.clear(); spy.target = row }
        return row
    }

    function test_media_ratio_to_height_data() {
        return [
            { tag: "1.6", ratio: 1.6, height: 258, decode: [824, 516] },
            { tag: "square", ratio: 1, height: 412, decode: [824, 824] },
            { tag: "0.65", ratio: 0.65, height: 634, decode: [824, 1024] },
            { tag: "0.3 clamps", ratio: 0.3, height: 634, decode: [824, 1024] },
            { tag: "2.2", ratio: 2.2, height: 187, decode: [824, 374] },
            { tag: "5 clamps", ratio: 5, height: 187, decode: [824, 374] },
        ]
    }
    function test_media_ratio_to_height(data) {
        const box = createTemporaryObject(boxComponent, test, { aspectRatio: data.ratio })
        compare(box.height, data.height)
        const image = findChild(box, "mediaImage")
        compare([image.sourceSize.width, image.sourceSize.height], data.decode)
    }

    function test_empty_box() {
        const box = createTemporaryObject(boxComponent, test, { width: 0 })
        box.width = 0
        compare(box.height, 0)
        const image = findChild(box, "mediaImage")
        compare([image.sourceSize.width, image.sourceSize.height], [1, 1])
    }

    function test_media_row() {
        const row = make([{ kind: "attachment", mediaKind: "video", thumbnail: png, ratio: 1.6 }])
        const box = findChild(row, "mediaAttachment")
        verify(box.visible)
        compare(findChild(row, "fileAttachment"), null)
        compare([box.x, box.y, box.width, box.height], [4, 4, 412, 258])
        compare(findChild(row, "messageBubble").height, 286)
        verify(findChild(box, "mediaPlayBadge").visible)
        tryCompare(findChild(box, "mediaImage"), "status", Image.Ready)

        mouseClick(box)
        findChild(row, "messageBubble").forceActiveFocus()
        keyClick(Qt.Key_Tab)
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Space)
        keyClick(Qt.Key_Enter)
        compare(requests.count, 3)
        compare(requests.signalArguments[0][0], 0)
        mouseClick(box, 20, 20, Qt.RightButton)
        compare(requests.count, 3)
        compare(actions.count, 1)

        const image = make([{ kind: "attachment", mediaKind: "image", thumbnail: png }])
        verify(!findChild(findChild(image, "mediaAttachment"), "mediaPlayBadge").visible)
    }

    function test_ratio_asked_only_for_previewable_media() {
        const file = make([{ kind: "attachment", mediaKind: "image", ratio: 0.5, fileName: "photo.jpg" }])
        compare(fake.countOf("message_attachment_ratio"), 0)
        compare(findChild(file, "mediaAttachment"), null)
        verify(findChild(file, "fileAttachment").visible)
        compare(findChild(file, "messageBubble").height, 82)
    }

    function test_file_tile() {
        const name = "квартальный-отчёт-за-декабрь-2026-окончательная-версия-для-подписи.pdf"
        const row = make([{ kind: "attachment", fileName: name, fileSize: "1.2 KB", thumbnail: png }])
        const tile = findChild(row, "fileAttachment")
        verify(tile.visible)
        compare(findChild(row, "mediaAttachment"), null)
        compare([tile.x, tile.y, tile.width, tile.height], [10, 9, 400, 54])
        const label = findChild(tile, "fileName")
        compare(label.width, 400 - 56)
        verify(label.truncated)
        compare(label.elide, Text.ElideMiddle)
        compare(findChild(tile, "fileSize").text, "1.2 KB")

        const action = findChild(row, "fileAction")
        compare(action.Accessible.name, "Save file: " + name)
        mouseMove(action, 30, 20)
        const tip = findChild(row, "fileNameToolTip").item
        compare(tip.delay, 350)
        compare(tip.text, name)
        compare(tip.contentItem.textFormat, Text.PlainText)
        mouseClick(action)
        action.forceActiveFocus()
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Space)
        keyClick(Qt.Key_Enter)
        compare(requests.count, 3)
        // Keys the tile does not take reach the bubble.
        keyClick(Qt.Key_Menu)
        compare(actions.count, 1)
        mouseClick(action, 20, 20, Qt.RightButton)
        compare(actions.count, 2)
        compare(requests.count, 3)
    }

    // Each row makes the parts of its own kind only, and drops them when its kind changes;
    // every row keeps its body, shown for text alone.
    function test_parts_made_per_kind_data() {
        return [
            { tag: "text", row: { text: "just text" }, made: [], text: true },
            { tag: "reply", row: { kind: "reply", text: "ok", reply: "earlier" }, made: ["replyExcerpt"], text: true },
            { tag: "voice", row: { kind: "voice" }, made: ["voicePlay", "voiceTranscript"] },
            { tag: "voice with reply", row: { kind: "voice", reply: "earlier" }, made: ["voicePlay", "voiceTranscript"] },
            { tag: "file", row: { kind: "attachment", fileName: "a.pdf" }, made: ["fileAttachment", "fileAction"] },
            { tag: "media", row: { kind: "attachment", mediaKind: "image", thumbnail: png }, made: ["mediaAttachment"] },
            { tag: "call", row: { kind: "call_hangup" }, made: ["callEvent", "callAction"] },
        ]
    }
    function test_parts_made_per_kind(data) {
        const parts = ["replyExcerpt", "voicePlay", "voiceTranscript", "fileAttachment", "fileAction",
                       "mediaAttachment", "callEvent", "callAction"]
        const row = make([data.row, { text: "next" }])
        for (const name of parts)
            compare(findChild(row, name) !== null, data.made.indexOf(name) >= 0, name)
        compare(findChild(row, "messageBody").visible, data.text === true)
        // Turning into a plain text row leaves only the body.
        Rows.install(fake, [{ text: "now text" }, { text: "next" }])
        row.contentStamp = "s2"
        wait(0)  // the parts left go with the deferred deletes
        for (const name of parts)
            compare(findChild(row, name), null, "as text: " + name)
        verify(findChild(row, "messageBody").visible)
    }

    function test_text_row_has_no_tile_in_tab_chain() {
        const row = make([{ text: "just text" }, { text: "next" }])
        const bubble = findChild(row, "messageBubble")
        bubble.forceActiveFocus()
        keyClick(Qt.Key_Tab)
        // Nothing inside a text bubble takes the focus from Tab.
        const focused = bubble.Window.activeFocusItem
        let item = focused
        while (item && item !== bubble) item = item.parent
        verify(focused === bubble || item === null, "focus went to " + focused)
        verify(!bubble.childActionFocused)
    }

    function test_call_titles_data() {
        return [
            { tag: "own offer", kind: "call_offer", own: true, title: "Outgoing audio call", arrow: "↗" },
            { tag: "peer offer", kind: "call_offer", own: false, title: "Incoming audio call", arrow: "↙" },
            { tag: "answer", kind: "call_answer", own: false, title: "Call accepted", arrow: "↙" },
            { tag: "reject", kind: "call_reject", own: true, title: "Call declined", arrow: "↗" },
            { tag: "hangup", kind: "call_hangup", own: false, title: "Call ended", arrow: "↙" },
            { tag: "unknown call kind", kind: "call_transfer", own: false, title: "Call event", arrow: "↙" },
        ]
    }
    function test_call_titles(data) {
        const row = make([{ kind: data.kind, own: data.own }])
        const tile = findChild(row, "callEvent")
        verify(tile.visible)
        compare([tile.x, tile.y, tile.width], [10, 5, 240])
        compare(findChild(tile, "callTitle").text, data.title)
        compare(findChild(tile, "callArrow").text, data.arrow)
        compare(tile.subtitle, "")
    }

    function test_folded_call_title_follows_summary() {
        const row = make([{ kind: "call_offer", own: false }], 0, { callSummaryState: "call_answer" })
        compare(findChild(row, "callTitle").text, "Call accepted")
        row.callSummaryState = "call_reject"
        compare(findChild(row, "callTitle").text, "Call declined")
        compare(findChild(row, "callArrow").text, "↙")
    }

    function test_call_row_never_answers() {
        const row = make([{ kind: "call_offer" }, { text: "after" }], 0,
                         { answerLabel: "Ответить" })
        const area = findChild(row, "callAction")
        verify(!area.enabled)
        verify(!area.activeFocusOnTab)
        compare(area.cursorShape, Qt.ArrowCursor)
        compare(area.Accessible.name, "Ответить")
        mouseClick(findChild(row, "callEvent"))
        const bubble = findChild(row, "messageBubble")
        bubble.forceActiveFocus()
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Space)
        keyClick(Qt.Key_Tab)
        verify(!area.activeFocus)
        compare(calls.count, 0)
        verify(!bubble.childActionFocused)
    }

    function test_call_tile_layout() {
        const tile = createTemporaryObject(callComponent, test, { title: "Call ended", accentColor: "#3390EC" })
        const title = findChild(tile, "callTitle")
        verify(Math.abs(title.y - (48 - title.height) / 2) <= 0.5, "centred: " + title.y)
        compare(title.width, 194)
        verify(!findChild(tile, "callSubtitle").visible)
        const icon = findChild(tile, "callIcon")
        compare(icon.color.a, 0.18, "icon fill alpha")
        compare(Qt.rgba(icon.color.r, icon.color.g, icon.color.b, 1), Qt.color("#3390EC"))
        compare(String(findChild(tile, "callArrow").color), "#3390ec")
        tile.subtitle = "later"
        compare(title.y, 4)
        const sub = findChild(tile, "callSubtitle")
        verify(sub.visible)
        compare(sub.y + sub.height, 48 - 4)
    }
}

import QtQuick
import QtTest
import Quoralin.Orvik
import Quoralin.Testing
import "delegate_rows.js" as Rows

TestCase {
    id: test
    name: "DelegateRow"
    width: 1200
    height: 800
    when: windowShown
    visible: true

    FakeChatBackend { id: fake }
    ChatBackend { id: real }
    Component { id: voiceComponent; VoiceNote { width: 340 } }
    Component {
        id: rowComponent
        MessageDelegate { backend: fake; contentStamp: "s1"; eventId: "" }
    }
    Component {
        id: listComponent
        ListView {
            width: 500
            height: 400
            model: 1
            delegate: MessageDelegate { backend: fake; contentStamp: "s1"; eventId: "" }
        }
    }

    Component {
        id: tallListComponent
        ListView {
            width: 500
            height: 240
            model: 6
            delegate: MessageDelegate { backend: fake; contentStamp: "s1"; eventId: "" }
        }
    }

    function make(rows, index, props) {
        Rows.install(fake, rows)
        const row = createTemporaryObject(rowComponent, test, { index: index })
        verify(row)
        // Assigned afterwards: an initial width would lose to the row's own width binding.
        for (const key in props || {}) row[key] = props[key]
        return row
    }
    function bubbleOf(row) { return findChild(row, "messageBubble") }
    function metadataWidth(row) { return findChild(row, "metadataTime").parent.implicitWidth }

    function test_width_and_cap_data() {
        return [
            { tag: "wide row", width: 1000, compact: false, cap: 560 },
            { tag: "narrow compact row", width: 400, compact: true, cap: 328 },
            { tag: "narrow row", width: 400, compact: false, cap: 288 },
        ]
    }
    function test_width_and_cap(data) {
        const row = make([{ kind: "call_offer" }], 0, { width: data.width, compactLayout: data.compact })
        compare(bubbleOf(row).cap, data.cap)
        compare(bubbleOf(row).width, Math.min(data.cap, 260))
    }

    function test_row_width_follows_list_view() {
        const plain = make([{}], 0)
        compare(plain.width, 640)
        const list = createTemporaryObject(listComponent, test)
        tryVerify(() => list.itemAtIndex(0) !== null)
        compare(list.itemAtIndex(0).width, 500)
    }

    function test_kind_sizes_data() {
        return [
            { tag: "call event", row: { kind: "call_offer", text: "a very long text that would be wide" }, w: 260, h: 58 },
            { tag: "voice", row: { kind: "voice", text: "▶ Голосовое сообщение · 00:05" }, w: 360, h: 74 },
            { tag: "file", row: { kind: "attachment", mediaKind: "image", fileName: "a.png" }, w: 420, h: 82 },
            { tag: "file with media kind missing", row: { kind: "attachment", thumbnail: "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==" }, w: 420, h: 82 },
            { tag: "media 1.6", row: { kind: "attachment", mediaKind: "image", thumbnail: "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", ratio: 1.6 }, w: 420, h: 258 + 28 },
            { tag: "media tall", row: { kind: "attachment", mediaKind: "video", thumbnail: "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", ratio: 0.3 }, w: 420, h: 634 + 28 },
        ]
    }
    function test_kind_sizes(data) {
        const row = make([data.row], 0, { width: 1000 })
        compare(bubbleOf(row).width, data.w)
        compare(bubbleOf(row).height, data.h)
        compare(row.height, row.beforeGap + data.h + 2)
    }

    function test_voice_transcript_grows_bubble() {
        const row = make([{ kind: "voice", transcript: "проверка связи" }], 0, { width: 1000 })
        const text = findChild(row, "voiceTranscript")
        verify(text.visible)
        compare(text.y, 54)
        compare(bubbleOf(row).height, 74 + text.implicitHeight + 14)
    }

    function test_text_bubble_widths() {
        const row = make([{ text: "." }], 0, { width: 1000 })
        const bubble = bubbleOf(row)
        verify(bubble.inlineMetadata)
        const meta = metadataWidth(row)
        const expected = Math.max(48, Math.max(Math.ceil(bubble.textAdvance) + 32, meta + 24) + meta + 8)
        compare(bubble.width, expected)
        const body = findChild(row, "messageBody")
        compare(body.width, bubble.width - 24 - (meta + 8))
        compare(bubble.height, Math.max(body.implicitHeight, 14) + 16)

        // A long text takes the cap and puts its metadata under the body.
        const wide = make([{ text: "word ".repeat(200) }], 0, { width: 1000 })
        verify(!bubbleOf(wide).inlineMetadata)
        compare(bubbleOf(wide).width, 560)
        const longBody = findChild(wide, "messageBody")
        compare(bubbleOf(wide).height, 8 + longBody.implicitHeight + 3 + 14 + 6)
    }

    function test_metadata_below_for_reply_or_line_feed() {
        const withBreak = make([{ text: "a\nb" }], 0, { width: 1000 })
        verify(!bubbleOf(withBreak).inlineMetadata)

        const reply = make([{ kind: "reply", text: "ok", reply: "original words" }], 0, { width: 1000 })
        const bubble = bubbleOf(reply)
        verify(!bubble.inlineMetadata)
        const body = findChild(reply, "messageBody")
        compare(findChild(reply, "replyExcerpt").y, 9)
        compare(body.mapToItem(bubble, 0, 0).y, 48)
        compare(bubble.height, 8 + 39 + body.implicitHeight + 3 + 14 + 6)
        verify(bubble.width >= findChild(reply, "replyExcerpt").textImplicitWidth + 42)
    }

    function test_alignment_and_fill() {
        const mine = make([{ own: true, text: "hi" }], 0, { width: 1000 })
        const b = bubbleOf(mine)
        compare(b.x, 1000 - b.width - 4)
        compare(String(b.color), String(mine.outgoingColor))
        const theirs = make([{ text: "hi" }], 0, { width: 1000 })
        compare(bubbleOf(theirs).x, 4)
        compare(String(bubbleOf(theirs).color), String(theirs.incomingColor))
    }

    function test_grouping_in_rows_data() {
        const t = Rows.base
        const three = [{ day: "Сегодня", at: t }, { at: t + 1000 }, { at: t + 2000 }]
        return [
            { tag: "first with date chip", rows: three, index: 0, pos: "first", gap: 34, radii: [18, 18, 5, 18] },
            { tag: "middle", rows: three, index: 1, pos: "middle", gap: 3, radii: [5, 18, 5, 18] },
            { tag: "last", rows: three, index: 2, pos: "last", gap: 3, radii: [5, 18, 18, 18] },
            { tag: "own middle", rows: [{ own: true }, { own: true, at: t + 1 }, { own: true, at: t + 2 }], index: 1, pos: "middle", gap: 3, radii: [18, 5, 18, 5] },
            { tag: "day label breaks the group", rows: [{}, { day: "Вчера", at: t + 1 }], index: 1, pos: "single", gap: 34, radii: [18, 18, 18, 18] },
            { tag: "other sender", rows: [{}, { own: true, at: t + 1 }], index: 1, pos: "single", gap: 12, radii: [18, 18, 18, 18] },
            { tag: "call between", rows: [{}, { kind: "call_offer", at: t + 1 }, { at: t + 2 }], index: 2, pos: "single", gap: 12, radii: [18, 18, 18, 18] },
            { tag: "past the end", rows: [{}], index: 3, pos: "single", gap: 12, radii: [18, 18, 18, 18] },
        ]
    }
    function test_grouping_in_rows(data) {
        const row = make(data.rows, data.index, { width: 800 })
        compare(row.groupPosition, data.pos)
        compare(row.beforeGap, data.gap)
        const b = bubbleOf(row)
        compare([b.topLeftRadius, b.topRightRadius, b.bottomLeftRadius, b.bottomRightRadius], data.radii)
        compare(b.y, data.gap)
        compare(findChild(row, "dateChip").visible, data.gap === 34)
    }

    // A group's incoming run names its sender once, above its first bubble and clear of it.
    function test_sender_name_above_the_first_of_a_run() {
        const rows = [{ senderName: "Боря", text: "раз" }, { text: "два", at: Rows.base + 1 },
                      { own: true, senderName: "ignored", at: Rows.base + 2 }]
        const first = make(rows, 0, { width: 800 })
        const label = findChild(first, "senderName")
        verify(label.visible)
        compare(label.text, "Боря")
        const b = bubbleOf(first)
        compare(b.y, first.beforeGap + 18)
        verify(label.y >= first.beforeGap && label.y + label.height <= b.y, "the name sits between the gap and the bubble")
        compare(label.x, b.x + 12)
        compare(first.height, first.beforeGap + 18 + b.height + 2)
        for (const at of [1, 2]) {
            const row = make(rows, at, { width: 800 })
            verify(!findChild(row, "senderName").visible, "row " + at)
            compare(bubbleOf(row).y, row.beforeGap)
        }
    }

    function test_date_chip() {
        const row = make([{ day: "15.12" }], 0)
        const chip = findChild(row, "dateChip")
        verify(chip.visible)
        compare(chip.y, 2)
        compare(chip.height, 24)
        compare(chip.width, chip.children[0].implicitWidth + 16)
        compare(chip.x, (row.width - chip.width) / 2)
    }

    function test_borders() {
        const plain = make([{}, {}], 0)
        const b = bubbleOf(plain)
        compare(b.borderWidth, 0)
        b.forceActiveFocus()
        compare(b.borderWidth, 2)
        compare(String(b.borderColor), String(plain.accentColor))

        const failed = make([{ own: true, failed: true }], 0)
        const fb = bubbleOf(failed)
        compare(fb.borderWidth, 2)
        compare(String(fb.borderColor), String(failed.errorColor))
        fb.forceActiveFocus()
        compare(String(fb.borderColor), String(failed.errorColor))

        // Focus on a tile inside the bubble counts as the bubble's.
        const file = make([{ kind: "attachment", fileName: "a.pdf" }], 0)
        findChild(file, "fileAction").forceActiveFocus()
        compare(bubbleOf(file).borderWidth, 2)
    }

    function test_folded_call_takes_summary_owner() {
        const row = make([{ kind: "call_offer", own: false }], 0,
                         { width: 1000, callSummaryState: "call_hangup", callSummaryOwn: true })
        verify(row.own)
        compare(row.contentKind, "call_hangup")
        compare(bubbleOf(row).x, 1000 - bubbleOf(row).width - 4)
        compare(row.currentItem.own, false)
        compare(row.currentItem.kind, "call_offer")
        compare(bubbleOf(row).Accessible.name, "Call event")
    }

    function test_accessible_names_data() {
        return [
            { tag: "text", row: { text: "plain words" }, name: "plain words" },
            { tag: "voice", row: { kind: "voice" }, name: "Voice message" },
            { tag: "attachment", row: { kind: "attachment" }, name: "Save file" },
            { tag: "own offer", row: { kind: "call_offer", own: true }, name: "Outgoing audio call" },
            { tag: "peer offer", row: { kind: "call_offer" }, name: "Incoming audio call" },
            { tag: "answer", row: { kind: "call_answer" }, name: "Call event" },
        ]
    }
    function test_accessible_names(data) {
        compare(bubbleOf(make([data.row], 0)).Accessible.name, data.name)
    }

    // The backend's accessors do not notify; the row must ask again on a new stamp or
    // index and at no other time.
    function test_reads_only_on_stamp_or_index() {
        const row = make([{ day: "Сегодня" }, { kind: "voice" }, { kind: "attachment", mediaKind: "image", thumbnail: "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==" }], 1, { width: 900 })
        const names = ["message_is_own", "message_markdown_html", "message_plain_text", "message_time",
                       "message_day_label", "message_sender_id", "message_voice_peak",
                       "message_transcript", "message_at", "message_attachment_name",
                       "message_attachment_ratio", "message_is_voice"]
        const counts = () => names.map(n => fake.countOf(n))

        fake.clearCalls()
        row.width = 700
        row.compactLayout = true
        row.voiceProgress = 0.5
        row.voicePlaying = true
        row.voiceSpeed = 2
        row.reducedMotion = true
        bubbleOf(row).forceActiveFocus()
        mouseMove(row, 20, 20)
        compare(counts(), names.map(() => 0))

        row.contentStamp = "s2"
        const once = counts()
        // A voice row shows no rendered body and never asks for one.
        compare(fake.countOf("message_markdown_html"), 0)
        compare(fake.countOf("message_time"), 1)
        compare(fake.countOf("message_at"), 1)
        compare(fake.countOf("message_voice_peak"), 32)
        // Own flag and day label: the row's own, plus the three grouping records.
        compare(fake.countOf("message_is_own"), 4)
        compare(fake.countOf("message_day_label"), 4)

        fake.clearCalls()
        row.contentStamp = "s3"
        compare(counts(), once)

        fake.clearCalls()
        row.messageIndex = 2
        // A preview row: its ratio, no rendered body.
        compare([fake.countOf("message_markdown_html"), fake.countOf("message_attachment_ratio")], [0, 1])
        compare(fake.countOf("message_voice_peak"), 0)

        fake.clearCalls()
        row.messageIndex = 1
        fake.transcript_revision += 1
        fake.clearCalls()
        fake.transcript_revision += 1
        compare(fake.countOf("message_transcript"), 1)
        compare(fake.countOf("message_markdown_html"), 0)
    }

    // A row named by its event id: older history paged in above moves its index, and the row
    // reads nothing again but the excerpt of the message it quotes, which may have come in with
    // that history; a new stamp or language reads it where it stands now.
    function test_row_named_by_event_id_reads_again_only_on_stamp() {
        const rows = [{ day: "Сегодня", text: "first" }, { kind: "reply", reply: "quoted", text: "answer", time: "12:05" }]
        Rows.install(fake, rows)
        let at = 1
        fake.reply("message_index_of", id => id === "e-answer" ? at : -1)
        const row = createTemporaryObject(rowComponent, test, { index: 1, eventId: "e-answer" })
        compare([row.plainText, row.sentTime, row.replyExcerpt, row.dayLabel], ["answer", "12:05", "quoted", ""])
        const gap = row.beforeGap

        Rows.install(fake, [{ text: "older" }, { text: "older too" }].concat(rows))
        at = 3
        fake.clearCalls()
        row.messageIndex = 3
        compare([fake.countOf("message_row_fields"), fake.countOf("message_plain_text"),
                 fake.countOf("message_sender_id"), fake.countOf("message_reply_excerpt")], [0, 0, 0, 1])
        compare([row.plainText, row.replyExcerpt, row.beforeGap], ["answer", "quoted", gap])

        fake.clearCalls()
        row.contentStamp = "s2"
        compare(fake.countOf("message_row_fields"), 1)
        compare(fake.lastCall("message_row_fields").args, [3])
        compare([row.plainText, row.sentTime], ["answer", "12:05"])

        fake.clearCalls()
        fake.language = "en"
        compare(fake.countOf("message_row_fields"), 1)
        fake.language = "ru"
    }

    // A row that turns into text after it was shown (a queued file row that failed, a reused
    // delegate) measures its body for the first time then, which must not loop the width.
    function test_row_turning_into_text_sizes_without_a_loop() {
        failOnWarning(/.*/)
        const row = make([{ kind: "attachment", mediaKind: "image", fileName: "a.png" }], 0, { width: 1000 })
        compare(bubbleOf(row).width, 420)
        wait(0)
        Rows.install(fake, [{ text: "now a plain line of text" }])
        row.contentStamp = "s2"
        tryVerify(() => bubbleOf(row).width < 420 && bubbleOf(row).width > 100)
        verify(!bubbleOf(row).inlineMetadata || bubbleOf(row).height < 60)
    }

    // Against the real bridge with an empty list every read is past the end: the row draws a
    // small empty text bubble, and any accessor it names wrongly would warn here.
    function test_real_backend_past_the_end() {
        failOnWarning(/.*/)
        compare(real.message_count, 0)
        const row = createTemporaryObject(rowComponent, test, { index: 0, backend: real })
        const b = bubbleOf(row)
        verify(!row.own && !row.voice && !row.callEvent)
        compare(row.groupPosition, "single")
        compare(row.beforeGap, 12)
        const meta = metadataWidth(row)
        compare(meta, 0)
        compare(b.width, 48)
        const note = createTemporaryObject(voiceComponent, test, { backend: real, messageIndex: 3 })
        compare(findChild(note, "voiceBars").itemAt(0).height, 3)
    }

    function wideTable() {
        let header = "", cells = ""
        for (let c = 1; c <= 8; ++c) {
            header += "<th>Колонка " + c + "</th>"
            cells += "<td>" + (c * 11) + " ГБ</td>"
        }
        return "<p>Сравнение <del>старых</del> новых серверов:</p>\n<table><thead><tr>" + header + "</tr></thead><tbody>\n<tr>"
            + cells + "</tr>\n<tr>" + cells + "</tr>\n</tbody></table>\n"
    }

    // Pixels of the view's visible part that differ clearly from the bubble behind them: the text.
    function inkIn(view, bubbleColor) {
        const image = grabImage(view)
        let ink = 0
        for (let x = 0; x < view.width; x += 2)
            for (let y = 0; y < view.height - 10; y += 2) {
                const c = image.pixel(x, y)
                if (Math.abs(c.r - bubbleColor.r) + Math.abs(c.g - bubbleColor.g) + Math.abs(c.b - bubbleColor.b) > 0.5)
                    ++ink
            }
        return ink
    }

    // A wide table scrolls sideways by a horizontal wheel or swipe over it; vertical turns over it
    // still scroll the timeline; scrolled right, its text is still drawn.
    function test_wide_body_scrolls_by_horizontal_wheel() {
        const rows = []
        for (let i = 0; i < 6; ++i) rows.push({ text: "x", html: wideTable() })
        Rows.install(fake, rows)
        const list = createTemporaryObject(tallListComponent, test)
        tryVerify(() => list.itemAtIndex(0) !== null)
        const row = list.itemAtIndex(0)
        const view = findChild(row, "messageBodyView")
        verify(view.contentWidth > view.width + 40)
        const bubbleColor = findChild(row, "messageBubble").color
        waitForRendering(view)
        const inkAtStart = inkIn(view, bubbleColor)
        verify(inkAtStart > 40, "no text drawn at the start: " + inkAtStart)

        const yOfLine = findChild(row, "messageBody").positionToRectangle(30).y
        const widthAtStart = view.contentWidth, heightAtStart = view.height
        mouseWheel(view, 20, 10, -120, 0)
        verify(view.contentX > 0, "a horizontal wheel did not scroll the body")
        compare(list.contentY, 0)
        mouseWheel(view, 20, 10, 120, 0)
        compare(view.contentX, 0)
        // Over the bar under the body as well.
        mouseWheel(view, 20, view.height - 3, -120, 0)
        verify(view.contentX > 0, "a horizontal wheel over the bar did not scroll the body")
        mouseWheel(view, 20, view.height - 3, 120, 0)
        compare(view.contentX, 0)
        // A swipe mostly sideways scrolls sideways too.
        mouseWheel(view, 20, 10, -180, 30)
        compare(view.contentX, 60)
        compare(list.contentY, 0)
        for (let i = 0; i < 20; ++i) mouseWheel(view, 20, 10, -120, 0)
        compare(view.contentX, view.contentWidth - view.width)

        waitForRendering(view)
        const inkAtEnd = inkIn(view, bubbleColor)
        // The line above the table stays in view, laid out as before.
        const body = findChild(row, "messageBody")
        const lineAt = body.positionToRectangle(0).x - view.contentX
        verify(lineAt >= 0 && lineAt < view.width / 2, "scrolled right, the text above the table starts at " + lineAt)
        compare(body.positionToRectangle(body.text.length > 0 ? 30 : 0).y, yOfLine, "scrolled right, the text wraps anew")
        compare(view.contentWidth, widthAtStart)
        compare(view.height, heightAtStart)
        verify(inkAtEnd > 40, "scrolled right, the body draws nothing: " + inkAtEnd + " (at the start " + inkAtStart + ")")

        const before = view.contentX
        mouseWheel(view, 20, 10, 0, -120)
        tryVerify(() => list.contentY > 0, 1000, "a vertical wheel over the body did not scroll the timeline")
        compare(view.contentX, before)
    }

    function contrast(a, b) {
        const channel = v => v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4)
        const lum = c => 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b)
        const la = lum(a), lb = lum(b)
        return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05)
    }

    // A link reads on its bubble in either theme, own or not: its drawn glyphs stand out from
    // the bubble by at least 4.5:1.
    function test_links_read_on_every_bubble_data() {
        return [
            { tag: "light, incoming", dark: false, own: false },
            { tag: "light, own", dark: false, own: true },
            { tag: "dark, incoming", dark: true, own: false },
            { tag: "dark, own", dark: true, own: true },
        ]
    }
    function test_links_read_on_every_bubble(data) {
        const wasDark = Theme.dark
        Theme.dark = data.dark
        const html = "<p>см. <a href=\"https://example.org/\">example.org страница</a></p>\n"
        const row = make([{ own: data.own, text: "x", html: html }], 0, {
            width: 600, incomingColor: Theme.incoming, outgoingColor: Theme.outgoing, primaryColor: Theme.textPrimary
        })
        const bubble = bubbleOf(row)
        const body = findChild(row, "messageBody")
        waitForRendering(row)
        const image = grabImage(bubble)
        const first = body.positionToRectangle(5), last = body.positionToRectangle(body.length - 1)
        const from = body.mapToItem(bubble, first.x, first.y), to = body.mapToItem(bubble, last.x, last.y + last.height)
        // The bubble's own colour, beside the text.
        const ground = image.pixel(6, Math.round((from.y + to.y) / 2))
        let best = 1
        for (let x = Math.ceil(from.x); x < to.x; ++x)
            for (let y = Math.ceil(from.y); y < to.y; ++y)
                best = Math.max(best, contrast(image.pixel(x, y), ground))
        Theme.dark = wasDark
        verify(best >= 4.5, "the link's glyphs stand out " + best.toFixed(2) + ":1 from " + ground)
    }

    // The HTML the Markdown writer gives for struck text, a long code line and a wide table.
    function test_markdown_bodies_data() {
        let header = "", cells = ""
        for (let c = 1; c <= 8; ++c) {
            header += "<th>Колонка " + c + "</th>"
            cells += "<td>" + (c * 11) + " ГБ</td>"
        }
        return [
            { tag: "struck text", html: "<p>было <del>старое <em>слово</em></del> стало</p>\n",
              struck: "старое слово" },
            { tag: "long code line", wraps: true,
              html: "<pre><code class=\"language-sh\">curl --silent --fail \"https://example.org/api/v2/servers/alpha/metrics?from=2025-12-01&amp;to=2025-12-31\" | jq '.items[]'\n</code></pre>\n" },
            { tag: "eight columns", scrolls: true,
              html: "<table><thead><tr>" + header + "</tr></thead><tbody>\n<tr>" + cells + "</tr>\n</tbody></table>\n" },
        ]
    }
    function test_markdown_bodies(data) {
        const row = make([{ text: "x", html: data.html }], 0, { width: 500 })
        const bubble = bubbleOf(row)
        const body = findChild(row, "messageBody")
        const view = findChild(row, "messageBodyView")
        const bar = findChild(row, "messageBodyScrollBar")
        const origin = body.mapToItem(bubble, 0, 0)
        compare(origin.x, 12)
        compare(origin.y, 9)
        if (data.struck !== undefined) {
            // Rich text knows no del element of its own: the struck words carry the style.
            const shown = body.getFormattedText(0, body.length)
            const struck = /<span style="[^"]*line-through[^"]*">([^<]*)<\/span>/g
            let words = [], m
            while ((m = struck.exec(shown)) !== null) words.push(m[1])
            compare(words.join(""), data.struck)
        }
        if (data.wraps) {
            verify(body.contentWidth <= body.width + 1, "the code line runs " + body.contentWidth + " px in " + body.width)
            verify(body.lineCount > 2)
            // Nothing overflows, so neither a bar nor a wheel area is made.
            compare(bar, null)
            compare(findChild(row, "messageBodyWheel"), null)
        }
        if (data.scrolls) {
            // Whole words need more room than the bubble: the body scrolls inside it, by a bar.
            verify(body.contentWidth > view.width)
            compare(view.contentWidth, Math.ceil(body.contentWidth))
            verify(bar.visible)
            const barAt = bar.mapToItem(bubble, 0, 0)
            verify(barAt.x >= 0 && barAt.x + bar.width <= bubble.width)
            verify(barAt.y + bar.height <= bubble.height - 14)
            bar.position = 1 - bar.size
            tryCompare(view, "contentX", view.contentWidth - view.width)
            compare(bubble.height, 8 + view.height + 3 + 14 + 6)
        } else {
            compare(view.contentWidth, view.width)
        }
        verify(view.width <= bubble.width - 24)
    }
}

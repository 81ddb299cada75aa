import QtQuick
import QtTest
import Quoralin.Orvik
import Quoralin.Testing

// The timeline over a few hundred rows of a fake backend: following the tail, holding the
// reader's place, paging older history, saved positions and read marking.
TestCase {
    id: testCase
    name: "ChatTimelineScroll"
    width: 1100
    height: 800
    when: windowShown
    visible: true

    FakeChatBackend { id: fake }
    ChatHostStub { id: hostStub; backend: fake }
    Component {
        id: paneComponent
        ConversationPane { width: 1100; height: 800; backend: fake; host: hostStub }
    }
    Connections {
        target: fake
        function onMessage_revisionChanged() { if (testCase.pane) testCase.pane.updateMessageRows() }
    }

    property var pane: null
    property var ids: []
    property var stamps: ({})

    function makeIds(prefix, n) {
        const out = []
        for (let i = 0; i < n; ++i) out.push(prefix + i)
        return out
    }
    // What the backend does on a reload: new list, count, then the revision.
    function reload(list) {
        ids = list
        fake.message_count = list.length
        fake.message_revision = fake.message_revision + 1
    }
    function rowKeys() {
        return JSON.stringify(ids.map(id => ({ eventId: id, callState: "", callOwn: false,
                                                    contentStamp: stamps[id] === undefined ? "s" + id : stamps[id] })))
    }
    function topRow() {
        const list = pane.messages
        const at = list.indexAt(8, list.contentY + 8)
        return { id: pane.messageRows.get(at).eventId, offset: list.contentY - list.itemAtIndex(at).y }
    }
    function scrollTo(visual, offset) {
        const list = pane.messages
        list.followTail = false
        list.positionViewAtIndex(visual, ListView.Beginning)
        list.contentY += offset
    }
    function settle() { wait(0); wait(0) }

    function open(list) {
        fake.clearCalls()
        ids = list
        stamps = {}
        fake.e2ee_ready = true
        fake.activated = true
        fake.has_older_messages = false
        fake.message_search_active = false
        fake.selected_conversation_id = "c1"
        fake.message_count = list.length
        fake.reply("message_row_keys", rowKeys)
        fake.reply("message_event_id", i => ids[i] === undefined ? "" : ids[i])
        fake.reply("message_at", i => "message " + ids[i])
        fake.reply("restore_message_index", -1)
        fake.reply("restore_message_offset", 0)
        fake.reply("load_older_messages", undefined)
        pane = createTemporaryObject(paneComponent, testCase)
        pane.updateMessageRows()
        tryVerify(() => !pane.messages.restoring && pane.messages.count === list.length)
        settle()
    }

    function cleanup() {
        pane = null
        fake.reply("message_markdown_html", undefined)
        fake.reply("message_plain_text", undefined)
    }

    function test_opens_at_the_end_follows_the_tail_and_marks_it_read() {
        open(makeIds("m", 300))
        const list = pane.messages
        verify(list.nearBottom())
        verify(list.followTail)
        compare(fake.lastCall("mark_selected_read_through").args, ["m299", true])
        verify(!findChild(list, "jumpToLatest").parent.visible)

        fake.clearCalls()
        reload(ids.concat(["new1"]))
        tryVerify(() => fake.countOf("mark_selected_read_through") > 0)
        settle()
        verify(list.nearBottom())
        compare(fake.lastCall("mark_selected_read_through").args, ["new1", true])
        compare(fake.countOf("save_message_position"), 0, "updates never save")
    }

    function test_scrolled_up_an_update_keeps_the_exact_top_offset() {
        open(makeIds("m", 300))
        scrollTo(120, 13)
        settle()
        const before = topRow()
        compare(before.id, "m120")
        fake.clearCalls()
        // An incoming message, one status change and a removal above the view.
        stamps["m200"] = "sent"
        reload(ids.slice(0, 5).concat(ids.slice(6)).concat(["in1"]))
        settle()
        compare(topRow().id, before.id)
        compare(topRow().offset, before.offset)
        verify(!pane.messages.followTail)
        compare(fake.countOf("mark_selected_read_through"), 0)
        const jump = findChild(pane.messages, "jumpToLatest")
        verify(jump.parent.visible)
    }

    // Two updates before the list lays out again: the second still reads the rows the first
    // left, not the places of rows that are gone, and reaches the model whole.
    function test_two_updates_before_a_layout_both_reach_the_rows() {
        open(makeIds("m", 300))
        scrollTo(200, 0)
        settle()
        reload(makeIds("n", 20))
        const last = makeIds("n", 19)
        last.push("last")
        reload(last)
        compare(pane.messageRows.count, 20)
        compare(pane.messageRows.get(19).eventId, "last")
        settle()
        verify(topRow().id.startsWith("n") || topRow().id === "last")
    }

    // A row that moves comes as a move: past the reader's place, in front of it, or the row at
    // the top itself. The top row and its offset stay, it keeps its delegate, and the rows end
    // as the backend lists them.
    function test_moves_keep_the_reader_on_the_anchored_row_data() {
        return [
            { tag: "a row passes over the anchor", from: 0, to: 299, sameDelegate: true },
            { tag: "a row moves in front of the anchor", from: 250, to: 10, sameDelegate: true },
            // Moved out of the laid-out stretch, the row gets a new delegate from the view.
            { tag: "the anchored row moves", from: 120, to: 200, sameDelegate: false },
        ]
    }
    function test_moves_keep_the_reader_on_the_anchored_row(d) {
        open(makeIds("m", 300))
        const list = pane.messages
        scrollTo(120, 13)
        settle()
        const before = topRow()
        compare(before.id, "m120")
        const anchored = list.itemAtIndex(120)
        const after = ids.slice()
        const moved = after.splice(d.from, 1)[0]
        after.splice(d.to, 0, moved)
        // The bridge's answer: one move, and the moved row sent; the rows it passes over are
        // not named at all.
        stamps[moved] = "moved"
        fake.nextRowChange = {
            moves: [[d.from, d.to]],
            sets: [[d.to, { eventId: moved, callState: "", callOwn: false, contentStamp: "moved" }]],
            at: 300, removed: 0, rows: [] }
        reload(after)
        settle()
        verify(fake.nextRowChange === null, "the pane asked for the change")
        const want = JSON.parse(rowKeys())
        compare(pane.messageRows.count, want.length)
        for (let i = 0; i < want.length; ++i) {
            const r = pane.messageRows.get(i)
            compare([r.eventId, r.contentStamp], [want[i].eventId, want[i].contentStamp], "row " + i)
        }
        compare(pane.messageRowsSnapshot.map(r => r.eventId), after)
        compare(topRow().id, before.id)
        compare(topRow().offset, before.offset)
        verify(!list.followTail)
        if (d.sameDelegate)
            verify(list.itemAtIndex(after.indexOf("m120")) === anchored, "same delegate instance")
    }

    function test_status_change_keeps_the_row_delegate() {
        open(makeIds("m", 40))
        const list = pane.messages
        const visual = list.count - 2
        const item = list.itemAtIndex(visual)
        verify(item !== null)
        stamps["m38"] = "delivered"
        reload(ids.slice())
        settle()
        verify(list.itemAtIndex(visual) === item, "same delegate instance")
        compare(item.contentStamp, "delivered")
    }

    function test_reaching_the_top_pages_older_history_once() {
        open(makeIds("m", 300))
        fake.has_older_messages = true
        let capturedTop = null
        const list = pane.messages
        fake.reply("load_older_messages", function () {
            // The reader's place when the page was asked for: the view itself stands below the
            // first row while the page comes in.
            capturedTop = list.pagingAnchor
            fake.has_older_messages = false
            reload(makeIds("o", 50).concat(ids))
            fake.has_older_messages = true
        })
        // The release must not flick: on a busy machine the synthetic moves arrive bunched and
        // would leave a velocity that scrolls the view after the test's last look at it.
        list.maximumFlickVelocity = 0
        scrollTo(3, 0)
        settle()
        // Drag the content down until the top comes within reach, holding the press. The
        // press is beside the bubbles: on a bubble's text a drag selects instead.
        const x = list.width - 30
        let y = 100
        mousePress(list, x, y)
        for (let step = 0; step < 40 && fake.countOf("load_older_messages") === 0; ++step) {
            y += 12
            mouseMove(list, x, y, 16, Qt.LeftButton)
        }
        compare(fake.countOf("load_older_messages"), 1)
        compare(capturedTop.id, "m0")
        tryVerify(() => !list.loadingOlder)
        const placed = topRow()
        wait(120)
        mouseRelease(list, x, y)
        tryVerify(() => !list.moving)
        settle()
        compare(fake.countOf("load_older_messages"), 1)
        compare(list.count, 350)
        compare(placed.id, capturedTop.id)
        compare(placed.offset, capturedTop.offset)
        compare(topRow().id, capturedTop.id)
    }

    // A wheel turn at the top pages older rows in above the rows on screen: those rows keep
    // their places and their delegates (a selection or focus in them survives), and none of them
    // is made again for the page. Rows of text end at fractions of a pixel; the view waits for
    // the page just below the first row wherever that ends, and the first row too is kept.
    function test_a_page_keeps_the_rows_on_screen_data() {
        return [1, 2, 3, 4, 5].map(n => ({ tag: n + " lines in the first row", lines: n }))
    }
    function test_a_page_keeps_the_rows_on_screen(d) {
        const firstText = makeIds("line ", d.lines).join("\n")
        fake.reply("message_markdown_html", i => ids[i] === "m0" ? firstText : "")
        fake.reply("message_plain_text", i => ids[i] === "m0" ? firstText : "")
        open(makeIds("m", 300))
        fake.has_older_messages = true
        fake.reply("load_older_messages", function () {
            fake.has_older_messages = false
            reload(makeIds("o", 50).concat(ids))
        })
        const list = pane.messages
        scrollTo(0, 0)
        settle()
        const shown = []
        for (let i = 0; list.itemAtIndex(i) !== null && list.itemAtIndex(i).y < list.contentY + list.height; ++i)
            shown.push(list.itemAtIndex(i))
        verify(shown.length > 2, "rows on screen")
        mouseWheel(list, list.width / 2, 40, 0, 120)
        compare(fake.countOf("load_older_messages"), 1)
        tryVerify(() => !list.loadingOlder)
        settle()
        compare(list.count, 350)
        compare(topRow().id, "m0")
        // The view settles on a whole pixel.
        verify(Math.abs(topRow().offset) < 0.5, "offset " + topRow().offset)
        for (let i = 0; i < shown.length; ++i)
            verify(list.itemAtIndex(50 + i) === shown[i], "row m" + i + " keeps its delegate")
    }

    // The rows of a page are not made in the turn that asks for it: when the reader's place is
    // back, none of them has a delegate yet. The cache buffer above then fills across the next
    // frames, as it does on any scroll, and the reader's place does not move while it does.
    function test_a_page_makes_its_rows_after_the_turn() {
        open(makeIds("m", 300))
        fake.has_older_messages = true
        fake.reply("load_older_messages", function () {
            fake.has_older_messages = false
            reload(makeIds("o", 50).concat(ids))
        })
        const list = pane.messages
        scrollTo(0, 0)
        settle()
        const shown = []
        for (let i = 0; list.itemAtIndex(i) !== null && list.itemAtIndex(i).y < list.contentY + list.height; ++i)
            shown.push(list.itemAtIndex(i))
        const madeOfPage = () => {
            let made = 0
            for (let i = 0; i < 50; ++i)
                if (list.itemAtIndex(i) !== null)
                    ++made
            return made
        }
        let madeAtRestore = -1
        const placed = () => { if (!list.loadingOlder) madeAtRestore = madeOfPage() }
        list.loadingOlderChanged.connect(placed)
        mouseWheel(list, list.width / 2, 40, 0, 120)
        tryVerify(() => !list.loadingOlder)
        list.loadingOlderChanged.disconnect(placed)
        compare(list.count, 350)
        compare(madeAtRestore, 0)
        compare(topRow().id, "m0")
        // The buffer above reaches the rows just above the first one on screen, then covers it.
        tryVerify(() => list.itemAtIndex(49) !== null)
        tryVerify(() => {
            let top = 49
            while (top > 0 && list.itemAtIndex(top - 1) !== null)
                --top
            return list.itemAtIndex(50).y - list.itemAtIndex(top).y >= list.cacheBuffer || top === 0
        })
        compare(topRow().id, "m0")
        compare(topRow().offset, 0)
        for (let i = 0; i < shown.length; ++i)
            verify(list.itemAtIndex(50 + i) === shown[i], "row m" + i + " keeps its delegate")
    }

    // A placed page has the one after it read ahead, while there is one: the next turn at the
    // top then takes rows already read. Rows far below the top ask for nothing ahead.
    function test_a_placed_page_reads_the_next_one_ahead_data() {
        return [
            { tag: "more history", olderAfter: true, ahead: 1 },
            { tag: "history ends", olderAfter: false, ahead: 0 },
        ]
    }
    function test_a_placed_page_reads_the_next_one_ahead(d) {
        open(makeIds("m", 300))
        fake.has_older_messages = true
        fake.reply("load_older_messages", function () {
            fake.has_older_messages = d.olderAfter
            reload(makeIds("o", 50).concat(ids))
        })
        const list = pane.messages
        scrollTo(150, 0)
        settle()
        mouseWheel(list, list.width / 2, 40, 0, -120)
        settle()
        compare(fake.countOf("read_older_messages_ahead"), 0)
        scrollTo(0, 0)
        settle()
        mouseWheel(list, list.width / 2, 40, 0, 120)
        tryVerify(() => !list.loadingOlder)
        settle()
        compare(list.count, 350)
        compare(topRow().id, "m0")
        compare(fake.countOf("read_older_messages_ahead"), d.ahead)
    }

    // The hang-up anchored at the top folds into its call offer when the offer arrives with
    // older history; the call row takes its place on screen.
    function test_anchor_survives_folding_into_a_call_row() {
        open(["hangup"].concat(makeIds("m", 200)))
        scrollTo(0, 5)
        settle()
        compare(topRow().id, "hangup")
        const older = makeIds("o", 49).concat(["offer"])
        fake.reply("message_row_keys", () => JSON.stringify(ids.filter(id => id !== "hangup").map(id => {
            return { eventId: id, callState: id === "offer" ? "call_hangup" : "", callOwn: false, contentStamp: "s" + id }
        })))
        fake.reply("message_row_event_id", i => ids[i] === "hangup" ? "offer" : ids[i])
        reload(older.concat(ids))
        settle()
        compare(pane.messageRows.count, 250)
        compare(topRow().id, "offer")
        compare(topRow().offset, 5)
    }

    function test_positions_are_saved_and_restored_per_conversation() {
        open(makeIds("m", 300))
        const list = pane.messages
        scrollTo(120, 10)
        settle()
        fake.clearCalls()
        list.savePosition()
        compare(fake.lastCall("save_message_position").args, [120, false, 10])

        // Another conversation with no saved place opens at its end.
        fake.selected_conversation_id = "c2"
        reload(makeIds("k", 200))
        list.restorePosition()
        tryVerify(() => !list.restoring)
        settle()
        verify(list.followTail)
        verify(list.nearBottom())
        fake.clearCalls()
        list.savePosition()
        compare(fake.lastCall("save_message_position").args, [199, true, 0])

        // Back to the first: the saved row at the top with its offset.
        fake.reply("restore_message_index", 120)
        fake.reply("restore_message_offset", 10)
        fake.selected_conversation_id = "c1"
        fake.clearCalls()
        reload(makeIds("m", 300))
        list.restorePosition()
        tryVerify(() => !list.restoring)
        settle()
        compare(topRow().id, "m120")
        fuzzyCompare(topRow().offset, 10, 0.5)
        verify(!list.followTail)
        compare(fake.countOf("mark_selected_read_through"), 0)
        verify(findChild(list, "jumpToLatest").parent.visible)

        // A saved message that is no longer loaded shows the end.
        fake.reply("restore_message_index", -1)
        list.restorePosition()
        tryVerify(() => !list.restoring)
        settle()
        verify(list.nearBottom())
        verify(list.followTail)
    }

    function test_jump_to_latest_saves_the_end_and_marks_read() {
        open(makeIds("m", 300))
        const list = pane.messages
        scrollTo(50, 0)
        settle()
        fake.clearCalls()
        const jump = findChild(list, "jumpToLatest")
        jump.forceActiveFocus()
        keyClick(Qt.Key_Return)
        settle()
        verify(list.followTail)
        verify(list.nearBottom())
        compare(fake.lastCall("save_message_position").args, [299, true, 0])
        compare(fake.lastCall("mark_selected_read_through").args, ["m299", true])
        tryVerify(() => !jump.parent.visible)
    }

    function test_search_saves_nothing_and_marks_nothing() {
        open(makeIds("m", 300))
        const list = pane.messages
        fake.message_search_active = true
        fake.clearCalls()
        list.savePosition()
        list.markTailRead()
        scrollTo(100, 0)
        list.savePosition()
        compare(fake.countOf("save_message_position"), 0)
        compare(fake.countOf("mark_selected_read_through"), 0)
    }

    function test_read_marking_names_the_last_source_message() {
        // The last loaded message is a hang-up folded into the call row before it.
        open(makeIds("m", 200).concat(["offer"]))
        ids = ids.concat(["hangup"])
        fake.message_count = ids.length
        const plain = JSON.parse(rowKeys()).slice(0, 200)
        fake.reply("message_row_keys", () => JSON.stringify(plain.concat([
            { eventId: "offer", callState: "call_hangup", callOwn: true, contentStamp: "folded" }])))
        fake.clearCalls()
        fake.message_revision = fake.message_revision + 1
        settle()
        compare(fake.lastCall("mark_selected_read_through").args, ["hangup", true])

        // The first marking after activation waits for an active window.
        fake.clearCalls()
        pane.windowActive = false
        pane.restartInitialTailRead()
        wait(260)
        compare(fake.countOf("mark_selected_read_through"), 0)
        pane.windowActive = true
        pane.restartInitialTailRead()
        tryVerify(() => fake.countOf("mark_selected_read_through") === 1)
    }

    // Row keys that are not JSON leave the rows and the snapshot as they were.
    function test_unreadable_row_keys_change_nothing() {
        open(makeIds("m", 30))
        const snapshot = pane.messageRowsSnapshot
        fake.reply("message_row_keys", "[{\"eventId\":")
        let thrown = false
        try { pane.updateMessageRows() } catch (e) { thrown = true }
        verify(thrown)
        compare(pane.messageRows.count, 30)
        verify(pane.messageRowsSnapshot === snapshot)
        compare(pane.messageRows.get(29).eventId, "m29")
    }

    // A row slides in only when it alone arrives at the followed tail, with motion allowed and
    // no search in force: rows brought back by a closed search or a reload stay still.
    function test_add_slide_only_at_the_tail() {
        open(makeIds("m", 20))
        const list = pane.messages
        const data = [
            { follow: true, restoring: false, older: false, reduced: false, search: false, growth: 1, at: 19, gap: 1e12, slide: true },
            { follow: true, restoring: false, older: false, reduced: false, search: false, growth: 1, at: 19, gap: 250, slide: true },
            { follow: false, restoring: false, older: false, reduced: false, search: false, growth: 1, at: 19, gap: 1e12, slide: false },
            { follow: true, restoring: true, older: false, reduced: false, search: false, growth: 1, at: 19, gap: 1e12, slide: false },
            { follow: true, restoring: false, older: true, reduced: false, search: false, growth: 1, at: 19, gap: 1e12, slide: false },
            { follow: true, restoring: false, older: false, reduced: true, search: false, growth: 1, at: 19, gap: 1e12, slide: false },
            { follow: true, restoring: false, older: false, reduced: false, search: true, growth: 1, at: 19, gap: 1e12, slide: false },
            { follow: true, restoring: false, older: false, reduced: false, search: false, growth: 17, at: 19, gap: 1e12, slide: false },
            { follow: true, restoring: false, older: false, reduced: false, search: false, growth: 1, at: 4, gap: 1e12, slide: false },
            { follow: true, restoring: false, older: false, reduced: false, search: false, growth: 1, at: 19, gap: 50, slide: false },
        ]
        for (const d of data) {
            list.followTail = d.follow
            list.restoring = d.restoring
            list.loadingOlder = d.older
            fake.reduced_motion = d.reduced
            fake.message_search_active = d.search
            list.lastGrowth = d.growth
            list.arrivalGap = d.gap
            compare(list.slidesIn(d.at), d.slide, JSON.stringify(d))
        }
        list.restoring = false
        list.loadingOlder = false
        fake.reduced_motion = false
        fake.message_search_active = false
        list.arrivalGap = 1e12
    }

    // One message arriving at the followed tail plays the slide; a reload of many plays none.
    function test_only_an_arrival_slides() {
        open(makeIds("m", 5))
        const list = pane.messages
        reload(ids.concat(["n1"]))
        tryVerify(() => list.count === 6 && list.itemAtIndex(5) && list.itemAtIndex(5).enterOffset > 0, 1000,
                  "the arriving row slides")
        tryCompare(list.itemAtIndex(5), "enterOffset", 0, 2000)
        reload(makeIds("m", 5).concat(makeIds("k", 10)))
        settle()
        for (let i = 0; i < list.count; ++i)
            if (list.itemAtIndex(i))
                compare(list.itemAtIndex(i).enterOffset, 0, "row " + i + " of a reload slides")
    }

    // Rows far above the view hold no delegate, the oldest included: a window that drops its
    // oldest row as each message arrives would otherwise make the new oldest one every time.
    function test_rows_far_above_the_tail_hold_no_delegate() {
        open(makeIds("m", 300))
        const list = pane.messages
        const made = () => Array.from(list.contentItem.children).filter(c => c.eventId !== undefined).map(c => c.eventId)
        verify(made().indexOf(ids[0]) < 0, "the oldest row after opening at the end: " + made())
        for (let i = 1; i <= 3; ++i) {
            reload(ids.slice(1).concat(["n" + i]))
            tryVerify(() => made().indexOf("n" + i) >= 0, 1000, "arrival " + i)
            settle()
            verify(made().indexOf(ids[0]) < 0, "the oldest row after arrival " + i + ": " + made())
        }
        // A row a focus restore made current keeps its delegate until the window drops it; the
        // row that then takes its index is not made current in its place.
        list.makeCurrent(0)
        verify(made().indexOf(ids[0]) >= 0, "the current oldest row")
        for (let i = 4; i <= 5; ++i) {
            reload(ids.slice(1).concat(["n" + i]))
            tryVerify(() => made().indexOf("n" + i) >= 0, 1000, "arrival " + i)
            settle()
            verify(made().indexOf(ids[0]) < 0, "the oldest row after arrival " + i + ": " + made())
        }
        compare(list.currentIndex, -1)
        verify(list.nearBottom())
    }

    // The list's own keys still move the current row while it holds the focus, and the view
    // follows it there.
    function test_the_keys_move_the_current_row() {
        open(makeIds("m", 300))
        const list = pane.messages
        list.forceActiveFocus()
        verify(list.activeFocus)
        keyClick(Qt.Key_Down)
        compare(list.currentIndex, 0, "the first row from none")
        keyClick(Qt.Key_Down)
        compare(list.currentIndex, 1)
        settle()
        compare(list.currentIndex, 1, "kept after the view moved")
        const item = list.currentItem
        verify(item !== null && item.y + item.height > list.contentY && item.y < list.contentY + list.height,
               "the current row is in view")
        list.makeCurrent(250)
        keyClick(Qt.Key_Up)
        compare(list.currentIndex, 249)
        compare(list.currentRowId, ids[249])
    }

    // In a burst only the first arrival slides; the rest land in place, so no slide outlives
    // the first one's by more than the burst's spacing.
    function test_a_burst_slides_only_its_first_row() {
        open(makeIds("m", 5))
        const list = pane.messages
        let clock = 1000000
        list.now = () => clock
        const arrive = (list_, what) => {
            reload(list_)
            tryVerify(() => list.count === list_.length && list.itemAtIndex(list.count - 1) !== null, 1000, what)
            return list.itemAtIndex(list.count - 1)
        }
        const burst = []
        for (let i = 1; i <= 4; ++i) {
            burst.push("b" + i)
            clock += 50
            const row = arrive(makeIds("m", 5).concat(burst), "arrival " + i)
            if (i === 1)
                verify(row.enterOffset > 0, "the first arrival slides")
            else
                compare(row.enterOffset, 0, "arrival " + i + " of the burst lands in place")
        }
        tryCompare(list.itemAtIndex(5), "enterOffset", 0, 2000)
        clock += 250
        const after = arrive(ids.concat(["after"]), "the arrival after a pause")
        verify(after.enterOffset > 0, "an arrival after a pause slides again")
    }

    // Rows that arrive one after another while the list is shorter than the view (so its top
    // margin shrinks with every row) end in their order, each below the one before.
    function test_new_rows_slide_into_their_place_in_order() {
        open(makeIds("m", 2))
        const list = pane.messages
        reload(ids.concat(["n1"]))
        wait(60)
        reload(ids.concat(["n2"]))
        wait(500)
        settle()
        compare(list.count, 4)
        let previousBottom = -1
        for (let i = 0; i < list.count; ++i) {
            const item = list.itemAtIndex(i)
            const top = item.mapToItem(list, 0, 0).y
            verify(top >= previousBottom - 0.5, "row " + i + " at " + top + " overlaps the row above ending at " + previousBottom)
            previousBottom = top + item.height
        }
        verify(previousBottom <= list.height, "the last row stays in view")
    }

    function verifyRowsInOrder(list, what) {
        let previousBottom = -1
        for (let i = 0; i < list.count; ++i) {
            const item = list.itemAtIndex(i)
            if (!item)
                continue
            const top = item.mapToItem(list.contentItem, 0, 0).y
            verify(previousBottom < 0 || Math.abs(top - previousBottom) < 0.5,
                   what + ": row " + i + " at " + top + " but the row above ends at " + previousBottom)
            previousBottom = top + item.height
        }
    }

    // Closing the search brings the chat's rows back at the followed tail, in two updates (the
    // query emptied, then the search ended), each laid out while the rows of the other land:
    // every row ends right below the one before, none on top of another.
    function test_closing_the_search_brings_every_row_back_in_place_data() {
        return [
            { tag: "updates in one turn", gap: 0 },
            { tag: "updates a frame apart", gap: 16 },
            { tag: "updates mid-slide", gap: 60 },
        ]
    }
    function test_closing_the_search_brings_every_row_back_in_place(d) {
        const all = makeIds("m", 40)
        open(all)
        const list = pane.messages
        fake.reply("message_at", i => ids[i] === undefined ? "" : (i % 3 === 0 ? "строка\nещё строка\nи ещё одна " : "коротко ") + ids[i])
        hostStub.showMessageSearch = true
        fake.message_search_active = true
        reload(["m3", "m9", "m21"])
        wait(300)
        settle()
        // The bar folds as the rows come back: the list grows under them frame by frame.
        hostStub.showMessageSearch = false
        fake.message_search_active = false
        reload(all.slice(0, 39))
        wait(d.gap)
        reload(all)
        // The rendered bodies land while the rows slide in, and change the rows' heights.
        wait(d.gap)
        fake.reply("message_at", i => ids[i] === undefined ? "" : (i % 2 === 0 ? "длинная строка, которая переносится на несколько строк в узком окне, ещё и ещё, и ещё немного текста " : "") + ids[i])
        const restamped = {}
        for (const id of all) restamped[id] = "r" + id
        stamps = restamped
        reload(all)
        wait(500)
        settle()
        compare(list.count, 40)
        list.positionViewAtEnd()
        settle()
        verifyRowsInOrder(list, d.tag + " at the end")
        for (const at of [0, 13, 26]) {
            list.positionViewAtIndex(at, ListView.Beginning)
            settle()
            verifyRowsInOrder(list, d.tag + " at row " + at)
        }
    }

    function test_empty_conversation_saves_and_marks_nothing() {
        open([])
        const list = pane.messages
        fake.clearCalls()
        list.savePosition()
        list.markTailRead()
        compare(fake.countOf("save_message_position"), 0)
        compare(fake.countOf("mark_selected_read_through"), 0)
        verify(list.followTail)
    }

    function test_reply_navigation_shows_the_quoted_message_at_the_top() {
        open(makeIds("m", 300))
        const list = pane.messages
        fake.reply("load_reply_target", function (index) {
            fake.reply("restore_message_index", 15)
            fake.reply("restore_message_offset", 0)
            reload(ids.slice())
            return true
        })
        list.replyNavigate(290)
        tryVerify(() => !list.restoring)
        settle()
        compare(topRow().id, "m15")
        verify(!list.followTail)

        // Not found: no restore, the place is kept through the anchor.
        const before = topRow()
        fake.reply("load_reply_target", function () { reload(ids.slice()); return false })
        list.replyNavigate(290)
        settle()
        verify(!list.restoring)
        compare(topRow().id, before.id)
    }
}

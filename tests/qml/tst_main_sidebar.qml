import QtQuick
import QtTest
import Quoralin.Orvik
import Quoralin.Testing

TestCase {
    id: testCase
    name: "SidebarAndList"
    width: 400
    height: 700
    visible: true
    when: windowShown

    Component { id: fakeComponent; FakeChatBackend {} }
    Component { id: hostComponent; WindowHostStub {} }
    Component { id: sidebarComponent; Sidebar { width: 356; height: 700 } }
    Component {
        id: timelineComponent
        QtObject {
            property bool followTail: false
            property var log: []
            function positionViewAtEnd() { log.push("end") }
            function savePosition() { log.push("save") }
            function markTailRead() { log.push("read") }
            function restorePosition() { log.push("restore") }
        }
    }

    property var backend
    property var host
    property var timeline
    property var sidebar

    // Conversations as {title, preview, id, peer, unread, time}; the fake answers by row.
    function seed(rows) {
        const at = function (key, fallback) {
            return function (i) { return i >= 0 && i < rows.length ? rows[i][key] : fallback }
        }
        backend.reply("conversation_title_at", at("title", ""))
        backend.reply("conversation_preview_at", at("preview", ""))
        backend.reply("conversation_id_at", at("id", ""))
        backend.reply("conversation_peer_id_at", at("peer", ""))
        backend.reply("conversation_unread_at", at("unread", 0))
        backend.reply("conversation_time_at", at("time", ""))
        backend.reply("select_conversation", function (i) { backend.selected_conversation_id = rows[i].id })
        backend.conversation_count = rows.length
        backend.conversation_revision += 1
    }

    function makeRows(n) {
        const rows = []
        for (let i = 0; i < n; ++i)
            rows.push({ title: "Chat " + i, preview: "preview " + i, id: "c" + i, peer: i % 2 ? "" : "p" + i,
                        unread: i, time: "12:0" + (i % 10) })
        return rows
    }

    function init() {
        backend = createTemporaryObject(fakeComponent, testCase)
        host = createTemporaryObject(hostComponent, testCase)
        timeline = createTemporaryObject(timelineComponent, testCase)
        sidebar = createTemporaryObject(sidebarComponent, testCase, { backend: backend, host: host, timeline: timeline })
    }

    // The view goes before the fake it reads, or its bindings see a null backend.
    function cleanup() {
        sidebar.destroy()
        wait(0)
    }

    function rowAt(i) {
        const list = sidebar.conversationList
        list.positionViewAtIndex(i, ListView.Contain)
        return list.itemAtIndex(i)
    }

    function emptyText() { return findChild(sidebar.conversationList, "emptyMessage") }

    function test_list_sizes_data() {
        return [ { tag: "0", n: 0 }, { tag: "5", n: 5 }, { tag: "200", n: 200 } ]
    }

    function test_list_sizes(data) {
        seed(makeRows(data.n))
        const list = sidebar.conversationList
        compare(list.count, data.n)
        compare(emptyText().visible, data.n === 0)
        compare(emptyText().text, "Пока нет сообщений. Начните новый чат.")
        if (data.n === 0) return
        const last = rowAt(data.n - 1)
        verify(last !== null)
        compare(last.title, "Chat " + (data.n - 1))
        compare(last.height, 72)
        verify(Qt.colorEqual(findChild(last, "rowTitle").color, Theme.textPrimary))
    }

    function test_row_values() {
        const rows = makeRows(5)
        rows[0].title = "Чат 0a1b2c3d"
        rows[1].title = "ЧАТ 0A1B2C3D"
        rows[2].unread = 99
        rows[3].unread = 100
        rows[4].unread = 1
        rows[4].title = ""
        seed(rows)
        backend.selected_conversation_id = "c1"
        compare(rowAt(0).title, "Без названия")
        compare(rowAt(0).initials, "БЕ")
        compare(rowAt(1).title, "Без названия")
        compare(rowAt(4).initials, "CH")
        compare(findChild(rowAt(2), "unreadLabel").text, "99")
        compare(findChild(rowAt(3), "unreadLabel").text, "99+")
        verify(findChild(rowAt(3), "unreadBadge").width > 22)
        compare(findChild(rowAt(4), "unreadBadge").width, 22)
        verify(!findChild(rowAt(0), "unreadBadge").visible)
        compare(rowAt(0).unreadPhrase, "Нет непрочитанных сообщений")
        compare(rowAt(4).unreadPhrase, "1 непрочитанных сообщений")
        compare(rowAt(4).Accessible.name, ", preview 4, 12:04")
        // Each conversation keeps its colour when the list reorders.
        const colours = {}
        for (let i = 0; i < 5; ++i)
            colours[rows[i].id] = rowAt(i).children[1].avatarColor.toString()
        verify(new Set(Object.values(colours)).size > 1, "every row has the same colour")
        seed(rows.slice().reverse())
        for (let i = 0; i < 5; ++i)
            compare(rowAt(i).children[1].avatarColor.toString(), colours[rows[4 - i].id], "reordered row " + i)
        // The header takes the same colour for the conversation.
        for (let i = 0; i < 5; ++i)
            verify(Qt.colorEqual(colours[rows[i].id], Theme.avatarColor(rows[i].id)), "row " + i)
        seed(rows)
        backend.selected_conversation_id = "c1"
        verify(rowAt(1).selected)
        verify(Qt.colorEqual(findChild(rowAt(1), "rowTitle").color, "#FFFFFF"))
        verify(Qt.colorEqual(findChild(rowAt(1), "rowPreview").color, "#EAF4FE"))

        backend.language = "en"
        compare(rowAt(0).title, "Unnamed chat")
        compare(rowAt(0).initials, "UN")
        compare(rowAt(4).unreadPhrase, "1 unread messages")

        // A reload moves another conversation to row 0; the selection follows the id.
        const moved = [rows[1], rows[0], rows[2], rows[3], rows[4]]
        seed(moved)
        verify(rowAt(0).selected)
        verify(!rowAt(1).selected)
    }

    function test_chat_title_edges() {
        const cases = [["Chat 0a1b2c3", "Chat 0a1b2c3"], ["Chat 0a1b2c3d!", "Chat 0a1b2c3d!"], ["Chat", "Chat"],
                       ["", ""], ["chat 0A1B2C3D", "Без названия"]]
        for (const c of cases) compare(WindowText.chatTitle(c[0], "ru"), c[1], c[0])
    }

    function test_contacts_mode() {
        seed(makeRows(4))
        host.contactsOnly = true
        compare(rowAt(0).height, 72)
        compare(rowAt(1).height, 0)
        verify(!rowAt(1).visible)
        tryCompare(sidebar.conversationList, "contentHeight", 144)
        compare(findChild(sidebar, "newChatButton").Accessible.name, "Создать новый чат")

        seed([{ title: "group", preview: "", id: "g", peer: "", unread: 0, time: "" }])
        tryCompare(emptyText(), "visible", true)
        compare(emptyText().text, "Здесь появятся ваши личные чаты. Создайте новый чат кнопкой сверху.")
        sidebar.searchInput.text = " "
        compare(emptyText().text, "Ничего не найдено. Измените запрос.")
    }

    function test_search_forwards_every_edit() {
        const field = sidebar.searchInput
        field.forceActiveFocus()
        keyClick(Qt.Key_A)
        keyClick(Qt.Key_Space)
        compare(backend.lastCall("search_conversations").args, ["a "])
        const clear = findChild(sidebar, "clearSearch")
        verify(clear.visible)
        keyClick(Qt.Key_Escape)
        keyClick(Qt.Key_Return)
        compare(field.text, "a ")
        mouseClick(clear)
        compare(backend.lastCall("search_conversations").args, [""])
        verify(field.activeFocus)
        verify(!clear.visible)
    }

    function test_new_chat_button() {
        host.newChatIsGroup = true
        mouseClick(findChild(sidebar, "newChatButton"))
        compare(host.newChatIsGroup, false)
        compare(host.showNewChat, true)
    }

    // A badge pops in only for a count that arrives on a row already made; a row made with
    // its count shows it as it is, and a read chat's badge goes at once: a hidden badge that
    // still animated would keep the window drawing.
    function test_badge_motion_data() {
        return [
            { tag: "made with a count", first: 3, then: 3, running: false, shown: true },
            { tag: "count arrives", first: 0, then: 4, running: true, shown: true },
            { tag: "count read", first: 4, then: 0, running: false, shown: false },
        ]
    }

    function test_badge_motion(data) {
        const rows = makeRows(2)
        rows[1].unread = data.first
        seed(rows)
        let badge = findChild(rowAt(1), "unreadBadge")
        verify(!findChild(badge, "badgePopIn").running)
        compare(badge.scale, 1)
        if (data.then !== data.first) {
            rows[1].unread = data.then
            backend.conversation_revision += 1
        }
        badge = findChild(rowAt(1), "unreadBadge")
        compare(badge.visible, data.shown)
        compare(findChild(badge, "badgePopIn").running, data.running)
        if (data.running)
            verify(badge.scale < 1)
        tryVerify(() => !findChild(badge, "badgePopIn").running)
        compare(badge.scale, 1)
    }

    function test_activation_of_other_and_open_rows() {
        seed(makeRows(3))
        backend.selected_conversation_id = "c0"
        backend.clearCalls()
        mouseClick(rowAt(2))
        compare(timeline.log, ["save", "restore"])
        compare(backend.lastCall("select_conversation").args, [2])
        compare(sidebar.conversationList.currentIndex, 2)

        timeline.log = []
        backend.clearCalls()
        mouseClick(rowAt(2))
        compare(backend.countOf("select_conversation"), 0)
        verify(timeline.followTail)
        compare(timeline.log, ["end", "save"])
        tryCompare(timeline, "log", ["end", "save", "read"])
    }

    function test_row_keys() {
        seed(makeRows(3))
        backend.selected_conversation_id = "c0"
        const mouse = findChild(rowAt(1), "rowMouse")
        mouse.forceActiveFocus()
        compare(rowAt(1).children[0].border.width, 2)
        keyClick(Qt.Key_Enter)
        compare(backend.countOf("select_conversation"), 0)
        keyClick(Qt.Key_Return)
        compare(backend.lastCall("select_conversation").args, [1])
        backend.selected_conversation_id = "c0"
        const other = findChild(rowAt(2), "rowMouse")
        other.forceActiveFocus()
        keyClick(Qt.Key_Space)
        compare(backend.lastCall("select_conversation").args, [2])
    }
}

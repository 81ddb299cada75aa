import QtQuick
import QtTest
import QtQuick.Layouts
import Quoralin.Orvik
import Quoralin.Testing

// The chat header, search bar and banners of the pane against the fake backend.
TestCase {
    id: testCase
    name: "ChatHeaderAndBars"
    width: 1100
    height: 700
    when: windowShown
    visible: true

    FakeChatBackend { id: fake }
    ChatHostStub { id: hostStub; backend: fake }
    QtObject {
        id: menuStub
        property int opened: 0
        function open() { ++opened }
    }
    Component {
        id: paneComponent
        ConversationPane { width: 1100; height: 700; backend: fake; host: hostStub; chatMenu: menuStub }
    }

    property var pane: null

    function init() {
        fake.clearCalls()
        fake.language = "ru"
        fake.selected_title = "Анна"
        fake.peer_presence = "в сети"
        fake.peer_online = true
        fake.conversation_count = 3
        fake.e2ee_ready = true
        fake.call_active = false
        fake.incoming_call = false
        fake.call_phase = "idle"
        fake.call_state = "Нет активного звонка"
        fake.call_detail = ""
        fake.call_muted = false
        fake.reduced_motion = true
        hostStub.showMessageSearch = false
        hostStub.messageSearchFuzzy = false
        hostStub.compactLayout = false
        hostStub.callSeconds = 42
        menuStub.opened = 0
        pane = createTemporaryObject(paneComponent, testCase)
    }

    // Layouts place their items on the next polish.
    function laidOut() { waitForItemPolished(pane); wait(20) }
    function text(name) { return findChild(pane, name).text }
    function area(name) { return findChild(pane.header, name) }

    function test_titles_and_initials_data() {
        return [
            // The initials of the title shown, as the conversation list has them.
            { tag: "placeholder", title: "Чат 0a1b2c3d", shown: "Без названия", initials: "БЕ" },
            { tag: "placeholder in capitals", title: "ЧАТ 0A1B2C3D", shown: "Без названия", initials: "БЕ" },
            { tag: "english placeholder", title: "Chat 0a1b2c3d", shown: "Unnamed chat", initials: "UN", language: "en" },
            { tag: "group", title: "Группа 0a1b2c3d", shown: "Группа 0a1b2c3d", initials: "ГР" },
            { tag: "seven digits", title: "Чат 0a1b2c3", shown: "Чат 0a1b2c3", initials: "ЧА" },
            { tag: "notes", title: "Избранное", shown: "Избранное", initials: "ИЗ" },
            { tag: "one character", title: "q", shown: "q", initials: "Q" },
            { tag: "emoji", title: "😀 друзья", shown: "😀 друзья", initials: "😀" },
            // With no chat the hint names the pencil the list's new-chat button shows, and the
            // avatar shows that pencil, not letters.
            { tag: "nothing selected", title: "", shown: "Создайте первый чат", initials: "",
              presence: "Нажмите на карандаш над списком чатов" },
            { tag: "nothing selected, english", title: "", shown: "Create your first chat", initials: "",
              presence: "Press the pencil above the chat list", language: "en" },
            // A list search that leaves no chat says so.
            { tag: "no chat matches", title: "", query: "жщъ", shown: "Нет чатов по запросу", initials: "",
              presence: "Измените или очистите поиск" },
            { tag: "no chat matches, english", title: "", query: "жщъ", shown: "No chat matches the search", initials: "",
              presence: "Change or clear the search", language: "en" },
            { tag: "blank list query", title: "", query: "  ", shown: "Создайте первый чат", initials: "",
              presence: "Нажмите на карандаш над списком чатов" },
        ]
    }
    function test_titles_and_initials(data) {
        fake.language = data.language || "ru"
        fake.selected_title = data.title
        pane.listQuery = data.query || ""
        compare(text("headerTitle"), data.shown)
        compare(findChild(pane, "headerAvatar").initials, data.initials)
        compare(findChild(pane, "headerAvatarPencil").visible, data.title === "")
        // The backend's presence text stays as given, in every language.
        compare(text("headerPresence"), data.presence || "в сети")
        compare(findChild(pane, "presenceDot").color, Qt.color("#4fd39b"))
    }

    // The avatar takes the conversation's colour, as its row in the list does.
    function test_avatar_colour_follows_the_conversation() {
        const avatar = findChild(pane, "headerAvatar")
        const seen = {}
        for (const id of ["c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7"]) {
            fake.selected_conversation_id = id
            verify(Qt.colorEqual(avatar.avatarColor, Theme.avatarColor(id)), id)
            seen[avatar.avatarColor.toString()] = true
        }
        verify(Object.keys(seen).length > 1, "every conversation has the same colour")
    }

    function test_long_title_is_elided_before_the_buttons() {
        fake.selected_title = "Очень длинное название беседы ".repeat(20)
        const title = findChild(pane, "headerTitle")
        verify(title.truncated)
        verify(title.x + title.width <= pane.header.actions.x)
        hostStub.compactLayout = true
        verify(!area("headerSearchMouse").parent.visible)
        tryCompare(title, "width", pane.header.width - 180)
    }

    function test_without_conversations_only_the_menu_works() {
        fake.conversation_count = 0
        fake.selected_title = ""
        mouseClick(area("headerSearchMouse"))
        mouseClick(area("callMouse"))
        compare(fake.countOf("toggle_call"), 0)
        verify(!hostStub.showMessageSearch)
        verify(!area("callMouse").enabled)
        mouseClick(area("menuMouse"))
        compare(menuStub.opened, 1)
    }

    // A call reaches the one peer of a direct chat: the notes and groups offer none, and a
    // running call can always be ended.
    function test_call_button_only_where_a_call_works_data() {
        return [
            { tag: "direct", kind: "direct", offered: true },
            { tag: "group", kind: "group", offered: false },
            { tag: "notes", kind: "notes", offered: false },
            { tag: "nothing selected", kind: "", offered: false },
        ]
    }

    function test_call_button_only_where_a_call_works(data) {
        fake.selected_kind = data.kind
        laidOut()
        const call = area("callMouse")
        compare(call.parent.visible, data.offered)
        const title = findChild(pane, "headerTitle")
        verify(title.x + title.width <= pane.header.actions.x, "the title ends before the buttons")
        mouseClick(pane.header, call.parent.x + pane.header.actions.x + 22, pane.header.height / 2)
        compare(fake.countOf("toggle_call"), data.offered ? 1 : 0)
        fake.call_active = true
        verify(call.parent.visible, "a running call can be ended")
        fake.call_active = false
        fake.selected_kind = "direct"
    }

    function test_search_button_opens_then_closes_and_clears() {
        mouseClick(area("headerSearchMouse"))
        verify(hostStub.showMessageSearch)
        verify(pane.messageSearchInput.activeFocus)
        keyClick(Qt.Key_A)
        compare(fake.lastCall("search_messages").args, ["a", false])
        mouseClick(area("headerSearchMouse"))
        verify(!hostStub.showMessageSearch)
        compare(pane.messageSearchInput.text, "")
        compare(fake.lastCall("search_messages").args, ["", false])
        compare(fake.countOf("clear_message_search"), 1)
    }

    function test_call_button() {
        mouseClick(area("callMouse"))
        compare(hostStub.callSeconds, 0)
        compare(fake.countOf("toggle_call"), 1)
        fake.call_active = true
        compare(area("callMouse").accessibleName, "Завершить звонок")
        compare(area("callMouse").parent.color, Qt.color("#783840"))
        hostStub.callSeconds = 17
        mouseClick(area("callMouse"))
        compare(hostStub.callSeconds, 17, "ending a call keeps the clock")
        compare(fake.countOf("toggle_call"), 2)
        // Without E2EE it stays red but cannot be used.
        fake.e2ee_ready = false
        mouseClick(area("callMouse"))
        compare(fake.countOf("toggle_call"), 2)
        fake.language = "en"
        compare(area("callMouse").accessibleName, "End call")
    }

    function test_search_bar_sends_every_change_and_closes_three_ways_data() {
        return [{ tag: "escape" }, { tag: "close button" }, { tag: "header button" }]
    }
    function test_search_bar_sends_every_change_and_closes_three_ways(data) {
        hostStub.showMessageSearch = true
        laidOut()
        pane.messageSearchInput.forceActiveFocus()
        keyClick(Qt.Key_A)
        keyClick(Qt.Key_B)
        const sent = fake.calls.filter(c => c.name === "search_messages").map(c => c.args)
        compare(sent, [["a", false], ["ab", false]])
        mouseClick(findChild(pane, "searchMode"))
        verify(hostStub.messageSearchFuzzy)
        compare(fake.lastCall("search_messages").args, ["ab", true])
        if (data.tag === "escape")
            keyClick(Qt.Key_Escape)
        else if (data.tag === "close button")
            mouseClick(findChild(pane, "closeMessageSearch"))
        else
            mouseClick(area("headerSearchMouse"))
        verify(!hostStub.showMessageSearch)
        compare(pane.messageSearchInput.text, "")
        compare(fake.lastCall("search_messages").args, ["", true])
        compare(fake.countOf("clear_message_search"), 1)
        verify(hostStub.messageSearchFuzzy, "the mode survives closing")
        tryVerify(() => !findChild(pane, "messageSearchInput").parent.parent.visible)
    }

    // A query in force says that it covers the loaded messages only, and one that finds nothing
    // says so in the timeline.
    function test_search_says_what_it_covers_and_when_nothing_is_found_data() {
        return [
            { tag: "no query", active: false, count: 0, scope: false, empty: false },
            { tag: "matches", active: true, count: 3, scope: true, empty: false },
            { tag: "nothing found", active: true, count: 0, scope: true, empty: true, text: "Ничего не найдено" },
            { tag: "nothing found, english", active: true, count: 0, scope: true, empty: true, text: "Nothing found",
              scopeText: "Searching only the loaded messages of this chat", language: "en" },
        ]
    }
    function test_search_says_what_it_covers_and_when_nothing_is_found(data) {
        fake.language = data.language || "ru"
        hostStub.showMessageSearch = true
        fake.message_search_active = data.active
        fake.message_count = data.count
        laidOut()
        const scope = findChild(pane, "messageSearchScope")
        const empty = findChild(pane, "messageSearchEmpty")
        const bar = findChild(pane, "chatSearchBar")
        compare(scope.visible, data.scope)
        compare(empty.visible, data.empty)
        if (data.scope) {
            compare(scope.text, data.scopeText || "Поиск только по загруженным сообщениям чата")
            // The line shows whole inside the bar, under the field.
            tryVerify(() => scope.y + scope.height <= bar.height)
            verify(!scope.truncated)
            verify(scope.y >= findChild(pane, "messageSearchInput").parent.y + 38)
        }
        if (data.empty) {
            compare(empty.text, data.text)
            const timeline = findChild(pane, "messages")
            const at = empty.mapToItem(timeline, 0, 0)
            verify(at.y >= 0 && at.y + empty.height <= timeline.height)
        }
        fake.message_search_active = false
    }

    function test_mode_switch_with_an_empty_field_sends_an_empty_query() {
        hostStub.showMessageSearch = true
        laidOut()
        mouseClick(findChild(pane, "searchMode"))
        compare(fake.lastCall("search_messages").args, ["", true])
    }

    function test_call_banner_data() {
        return [
            { tag: "idle", phase: "idle", shown: false },
            { tag: "dialing", phase: "dialing", active: true, state: "Вызываем собеседника…",
              title: "Вызываем собеседника…", buttons: ["callMute", "callEnd"], fill: "#172431" },
            { tag: "missed while active", phase: "missed", active: true, title: "Не удалось дозвониться",
              buttons: ["callMute", "callEnd"], fill: "#301f24" },
            { tag: "incoming in error phase", phase: "network_error", incoming: true,
              title: "Входящий защищённый звонок", buttons: ["callAnswer", "callEnd"], fill: "#301f24" },
            { tag: "second offer during a call", phase: "connected", active: true, incoming: true,
              title: "Входящий защищённый звонок", buttons: ["callAnswer", "callMute", "callEnd"], fill: "#18362f",
              endText: "Отклонить" },
            { tag: "privacy error", phase: "privacy_error", detail: "UUID собеседника недоступен",
              title: "Ошибка приватности", subtitle: "UUID собеседника недоступен", buttons: ["callClose"], fill: "#301f24" },
            { tag: "ended, english", phase: "ended", state: "Собеседник завершил звонок", language: "en",
              title: "Собеседник завершил звонок", subtitle: "Microphone on", buttons: ["callClose"], fill: "#172431" },
            { tag: "connection error, english", phase: "network_error", language: "en", title: "Connection error",
              buttons: ["callClose"], fill: "#301f24" },
            { tag: "no media path", phase: "network_error", detail: "Аудиосвязь не установилась: нет сетевого пути к собеседнику",
              title: "Ошибка соединения", subtitle: "Аудиосвязь не установилась: нет сетевого пути к собеседнику",
              buttons: ["callClose"], fill: "#301f24" },
            { tag: "answered, media not yet up", phase: "connecting", active: true, state: "Защищённый звонок подключается…",
              detail: "Устанавливаем защищённый аудиоканал…", title: "Защищённый звонок подключается…",
              subtitle: "Устанавливаем защищённый аудиоканал…", buttons: ["callMute", "callEnd"], fill: "#172431" },
            { tag: "declined by the peer, call over", phase: "declined", detail: "Собеседник отклонил вызов",
              title: "Звонок отклонён", subtitle: "Собеседник отклонил вызов", buttons: ["callClose"], fill: "#172431" },
            { tag: "declined by the peer, english", phase: "declined", language: "en", detail: "Собеседник отклонил вызов",
              title: "Call declined", buttons: ["callClose"], fill: "#172431" },
            { tag: "unanswered, caller", phase: "missed", detail: "Собеседник не ответил в течение минуты",
              title: "Не удалось дозвониться", subtitle: "Собеседник не ответил в течение минуты", buttons: ["callClose"],
              fill: "#301f24" },
            { tag: "missed call here", phase: "missed", state: "Пропущенный звонок",
              detail: "Вы не ответили на звонок в течение минуты", title: "Пропущенный звонок",
              subtitle: "Вы не ответили на звонок в течение минуты", buttons: ["callClose"], fill: "#301f24" },
            { tag: "missed call here, english", phase: "missed", state: "Пропущенный звонок", language: "en",
              title: "Missed call", buttons: ["callClose"], fill: "#301f24" },
            { tag: "muted", phase: "connected", active: true, muted: true, state: "Соединение установлено",
              title: "Соединение установлено", subtitle: "Микрофон выключен", buttons: ["callMute", "callEnd"],
              muteText: "Включить микрофон", fill: "#172431" },
        ]
    }
    function test_call_banner(data) {
        fake.language = data.language || "ru"
        fake.call_phase = data.phase
        fake.call_active = data.active === true
        fake.incoming_call = data.incoming === true
        fake.call_muted = data.muted === true
        fake.call_state = data.state || "Нет активного звонка"
        fake.call_detail = data.detail || ""
        const banner = findChild(pane, "callTitle").parent.parent
        compare(banner.visible, data.shown !== false)
        if (data.shown === false) {
            compare(banner.height, 0)
            return
        }
        compare(text("callTitle"), data.title)
        if (data.subtitle) compare(text("callSubtitle"), data.subtitle)
        const all = ["callAnswer", "callMute", "callEnd", "callClose"]
        compare(all.filter(n => findChild(pane, n).visible), data.buttons)
        tryCompare(banner, "color", Qt.color(data.fill))
        if (data.endText) compare(findChild(pane, "callEnd").text, data.endText)
        if (data.muteText) compare(findChild(pane, "callMute").text, data.muteText)
    }

    function test_call_banner_buttons() {
        fake.call_phase = "incoming"
        fake.incoming_call = true
        let clockAtAnswer = -1
        fake.reply("answer_incoming_call", () => { clockAtAnswer = hostStub.callSeconds })
        laidOut()
        mouseClick(findChild(pane, "callAnswer"))
        compare(clockAtAnswer, 0)
        mouseClick(findChild(pane, "callEnd"))
        compare(fake.countOf("reject_incoming_call"), 1)
        compare(fake.countOf("toggle_call"), 0)
        fake.incoming_call = false
        fake.call_active = true
        laidOut()
        mouseClick(findChild(pane, "callMute"))
        mouseClick(findChild(pane, "callEnd"))
        compare(fake.countOf("toggle_call_mute"), 1)
        compare(fake.countOf("toggle_call"), 1)
        fake.call_active = false
        fake.call_phase = "ended"
        laidOut()
        mouseClick(findChild(pane, "callClose"))
        compare(fake.countOf("dismiss_call_feedback"), 1)
    }

    // The pane's width at the smallest and at the default window: the banner's texts never run
    // under its buttons, and a text cut short ends in an ellipsis.
    function test_call_banner_fits_data() {
        const out = []
        for (const w of [391, 747])
            for (const language of ["ru", "en"]) {
                out.push({ tag: "ringing during a call, " + language + ", " + w, w: w, language: language, active: true,
                           incoming: true, phase: "connected", detail: "Защищённый аудиоканал активен" })
                out.push({ tag: "connected, " + language + ", " + w, w: w, language: language, active: true,
                           phase: "connected", state: "Соединение установлено", detail: "Защищённый аудиоканал активен" })
                out.push({ tag: "ended, " + language + ", " + w, w: w, language: language, phase: "ended",
                           state: "Собеседник завершил звонок", detail: "Собеседник завершил защищённый звонок" })
                out.push({ tag: "no media path, " + language + ", " + w, w: w, language: language, phase: "network_error",
                           detail: "Аудиосвязь не установилась: нет сетевого пути к собеседнику", whole: true })
                out.push({ tag: "unanswered, " + language + ", " + w, w: w, language: language, phase: "missed",
                           detail: "Собеседник не ответил в течение минуты", whole: true })
            }
        return out
    }
    function test_call_banner_fits(data) {
        failOnWarning(/./)
        pane.width = data.w
        fake.language = data.language
        fake.call_phase = data.phase
        fake.call_active = data.active === true
        fake.incoming_call = data.incoming === true
        fake.call_state = data.state || "Нет активного звонка"
        fake.call_detail = data.detail
        laidOut()
        const title = findChild(pane, "callTitle")
        const banner = title.parent.parent
        compare(banner.width, data.w)
        if (data.w === 747) compare(banner.height, 64, "one line where the texts fit beside the buttons")
        const buttons = ["callAnswer", "callMute", "callEnd", "callClose"].map(n => findChild(pane, n)).filter(b => b.visible)
        verify(buttons.length > 0)
        const firstButton = buttons[0].mapToItem(banner, 0, 0).x
        const last = buttons[buttons.length - 1]
        verify(firstButton >= 0, "the buttons start inside the banner: " + firstButton)
        compare(last.mapToItem(banner, 0, 0).x + last.width, data.w - 22)
        const buttonsTop = buttons[0].mapToItem(banner, 0, 0).y
        verify(buttonsTop >= 0 && buttonsTop + buttons[0].height <= banner.height, "the buttons lie inside the banner")
        for (const t of [title, findChild(pane, "callSubtitle")]) {
            const at = t.mapToItem(banner, 0, 0)
            const right = at.x + t.width
            const beside = right <= firstButton - 8
            const above = at.y + t.height <= buttonsTop
            verify(beside || above, "\"" + t.text + "\" ends at " + right + ", " + (at.y + t.height) +
                   "; the buttons start at " + firstButton + ", " + buttonsTop)
            verify(at.y >= 0 && right <= data.w - 22, "\"" + t.text + "\" lies inside the banner")
            verify(t.contentWidth <= t.width + 0.5 || t.truncated, "\"" + t.text + "\" shows whole or with an ellipsis")
            verify(t.width > 40, "\"" + t.text + "\" keeps some room: " + t.width)
            // The reason a call ended is read whole, wrapped when the pane is narrow.
            if (data.whole) {
                verify(!t.truncated, "\"" + t.text + "\" is not cut")
                verify(at.y + t.height <= banner.height, "\"" + t.text + "\" lies inside the banner's height")
            }
        }
    }

    // The strip's fills are dark in both themes: its texts stay readable on each of them.
    function test_call_banner_texts_readable_data() {
        const out = []
        for (const dark of [true, false])
            for (const r of [{ tag: "ended", phase: "ended" }, { tag: "incoming", phase: "incoming", incoming: true },
                             { tag: "connection error", phase: "network_error" }])
                out.push({ tag: r.tag + (dark ? ", dark" : ", light"), dark: dark, phase: r.phase, incoming: r.incoming === true })
        return out
    }
    function test_call_banner_texts_readable(data) {
        const wasDark = Theme.dark
        Theme.dark = data.dark
        fake.call_phase = data.phase
        fake.incoming_call = data.incoming
        fake.call_state = "Собеседник завершил звонок"
        fake.call_detail = "Соединение прервано"
        const title = findChild(pane, "callTitle")
        const banner = title.parent.parent
        const luminance = c => 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b
        wait(250)  // the fill's colour change runs 180 ms
        for (const t of [title, findChild(pane, "callSubtitle")])
            verify(luminance(t.color) - luminance(banner.color) > 0.4,
                   "\"" + t.text + "\" in " + t.color + " on " + banner.color)
        Theme.dark = wasDark
    }

    function test_encryption_banner_follows_e2ee_ready() {
        const banner = findChild(pane, "e2eeText").parent
        verify(!banner.visible)
        fake.e2ee_ready = false
        verify(banner.visible)
        compare(banner.Layout.preferredHeight, 38)
        compare(text("e2eeText"), "E2EE инициализируется · открытый текст не отправляется")
        fake.language = "en"
        compare(text("e2eeText"), "Initializing E2EE · plaintext is never sent")
        fake.e2ee_ready = true
        verify(!banner.visible)
        compare(banner.Layout.preferredHeight, 0)
    }
}

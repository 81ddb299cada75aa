import QtQuick
import QtTest
import Quoralin.Orvik
import Quoralin.Testing

Item {
    id: scene
    width: 780
    height: 720

    FakeChatBackend { id: fake }

    Component {
        id: popupComponent
        NewChatPopup { backend: fake }
    }

    TestCase {
        name: "NewChatGroup"
        when: windowShown

        property var host: null
        property var conversations: []

        function peerOf(n) {
            const hex = ("000000000000" + n.toString(16)).slice(-12)
            return "00000000-0000-4000-8000-" + hex
        }

        // Rows of the conversation list: [title, preview, peer id or ""].
        function seed(rows) {
            conversations = rows
            fake.conversation_count = rows.length
            fake.reply("conversation_title_at", function (i) { return i < conversations.length ? conversations[i][0] : "" })
            fake.reply("conversation_preview_at", function (i) { return i < conversations.length ? conversations[i][1] : "" })
            fake.reply("conversation_peer_id_at", function (i) { return i < conversations.length ? conversations[i][2] : "" })
        }

        function contacts(n) {
            const rows = []
            for (let i = 0; i < n; ++i) rows.push(["Контакт " + i, "", peerOf(i + 1)])
            return rows
        }

        function openGroup(rows) {
            seed(rows)
            host.openGroupCreation()
            tryCompare(host.newChatPopup, "opened", true)
        }

        function init() {
            fake.clearCalls()
            fake.replies = ({})
            fake.activated = true
            fake.busy = false
            fake.reduced_motion = true
            fake.language = "ru"
            fake.chat_creation_state = ""
            host = createTemporaryObject(popupComponent, scene)
        }

        // Layout settles after a step or list change; click where the control now is.
        function click(target) {
            waitForItemPolished(host.newChatForm)
            waitForItemPolished(host.picker)
            mouseClick(target)
        }

        function item(name) { return findChild(host.newChatPopup.contentItem, name) }
        function search() { return host.picker.groupSearchField }
        function list() { return host.picker.groupContactList }
        function row(n) { return item("groupContact_" + peerOf(n)) }

        function test_no_contacts() {
            openGroup([["Избранное", "", ""], ["Команда", "привет", ""]])
            verify(search().activeFocus)
            compare(item("groupContactsEmpty").text, "Сначала добавьте контакт в личном чате.")
            verify(item("groupContactsEmpty").visible)
            compare(item("groupSelectedCount").text, "Выбрано: 0 / 63")
            verify(!item("newChatNext").enabled)
            keyClick(Qt.Key_Down)
            verify(search().activeFocus)
        }

        function test_one_row_per_peer_in_list_order() {
            openGroup([["Анна", "вчера", peerOf(1)], ["Группа", "", ""], ["Анна старая", "давно", peerOf(1)], ["Борис", "", peerOf(2)]])
            compare(host.groupContactsModel.count, 2)
            compare(host.groupContactsModel.get(0).title, "Анна")
            compare(host.groupContactsModel.get(0).subtitle, "вчера")
            compare(host.groupContactsModel.get(1).peerId, peerOf(2))
        }

        function test_search_ignores_case_and_blanks_and_keeps_ticks() {
            openGroup([["анна", "", peerOf(1)], ["Борис", "Работа АННА", peerOf(2)], ["Вера", "дом", peerOf(3)], ["Ёжик", "", peerOf(4)]])
            verify(host.toggleGroupContact(2))
            search().text = "  АННА "
            compare(host.groupSearchQuery, "анна")
            compare(list().count, 2)
            compare(host.matchingGroupCount(), 2)
            search().text = "ежик"
            compare(list().count, 0)
            compare(item("groupContactsEmpty").text, "Контакты не найдены. Попробуйте другое имя или описание.")
            search().text = "   "
            compare(list().count, 4)
            compare(host.selectedGroupCount(), 1)
            verify(host.groupContactsModel.get(2).selected)
        }

        function test_limit_of_63_members() {
            openGroup(contacts(70))
            for (let i = 0; i < 63; ++i) verify(host.toggleGroupContact(i))
            compare(item("groupSelectedCount").text, "Выбрано: 63 / 63")
            verify(item("groupContactLimitHint").visible)
            verify(!host.toggleGroupContact(63))
            waitForItemPolished(host.picker)
            list().positionViewAtIndex(63, ListView.Contain)
            list().forceLayout()
            click(row(64))
            verify(!host.groupContactsModel.get(63).selected)
            verify(row(64).activeFocus)
            compare(host.selectedGroupCount(), 63)
            verify(host.toggleGroupContact(0))
            verify(!item("groupContactLimitHint").visible)
            verify(host.toggleGroupContact(63))
            verify(!host.toggleGroupContact(-1))
            verify(!host.toggleGroupContact(70))
        }

        function test_keyboard_through_the_list() {
            openGroup(contacts(30))
            keyClick(Qt.Key_Down)
            verify(row(1).activeFocus)
            keyClick(Qt.Key_Space)
            verify(host.groupContactsModel.get(0).selected)
            compare(row(1).Accessible.name, "Убрать Контакт 0")
            keyClick(Qt.Key_Return)
            verify(!host.groupContactsModel.get(0).selected)
            keyClick(Qt.Key_Down)
            verify(row(2).activeFocus)
            keyClick(Qt.Key_End)
            tryVerify(function () { return row(30) !== null && row(30).activeFocus })
            const last = row(30).mapToItem(list(), 0, 0).y
            verify(last >= 0 && last + row(30).height <= list().height + 0.5)
            keyClick(Qt.Key_Down)
            verify(row(30).activeFocus)
            keyClick(Qt.Key_Home)
            tryVerify(function () { return row(1) !== null && row(1).activeFocus })
            keyClick(Qt.Key_Up)
            verify(search().activeFocus)
        }

        function test_group_is_created_with_the_selected_ids() {
            openGroup([["Анна", "", peerOf(1)], ["Борис", "", peerOf(2)], ["Вера", "", peerOf(3)]])
            host.toggleGroupContact(2)
            host.toggleGroupContact(0)
            search().text = "вера"
            click(item("newChatNext"))
            compare(host.groupCreationStep, 1)
            compare(item("newChatTitle").text, "Новая группа")
            compare(item("groupMembersLine").text, "Участники: Анна · Вера")
            verify(!host.createChatButton.enabled)
            host.contactTitle.text = "  "
            verify(!host.createChatButton.enabled)
            host.contactTitle.text = " Друзья "
            compare(host.createChatButton.text, "Создать группу")
            click(host.createChatButton)
            compare(fake.lastCall("create_group").args, [peerOf(1) + "," + peerOf(3), " Друзья "])
            // Back to step 0 keeps the selection and the search.
            host.chatCreationSubmitted = false
            click(item("newChatBack"))
            compare(host.groupCreationStep, 0)
            compare(search().text, "вера")
            compare(host.selectedGroupCount(), 2)
        }

        function test_failure_stays_in_step_one() {
            fake.reply("create_group", function () {
                fake.chat_creation_state = "validating"
                fake.chat_creation_error = "Укажите название группы"
                fake.chat_creation_state = "failed"
            })
            openGroup([["Анна", "", peerOf(1)]])
            host.toggleGroupContact(0)
            click(item("newChatNext"))
            host.contactTitle.text = "x"
            click(host.createChatButton)
            compare(item("chatCreationError").text, "Укажите название группы")
            compare(host.groupCreationStep, 1)
            host.contactTitle.text = "xy"
            verify(item("chatCreationError").visible)
        }

        function test_name_is_shared_with_the_direct_flow() {
            seed([["Анна", "", peerOf(1)]])
            host.open()
            tryCompare(host.newChatPopup, "opened", true)
            host.contactTitle.text = "Общее имя"
            host.openGroupCreation()
            verify(host.newChatIsGroup)
            host.toggleGroupContact(0)
            host.groupCreationStep = 1
            compare(host.contactTitle.text, "Общее имя")
        }

        function test_english_rows() {
            fake.language = "en"
            openGroup([["Анна", "", peerOf(1)]])
            compare(row(1).Accessible.name, "Select Анна")
            compare(row(1).Accessible.description, "")
            compare(item("groupSelectedCount").text, "Selected: 0 / 63")
        }
    }
}

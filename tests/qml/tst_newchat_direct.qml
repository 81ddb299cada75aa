import QtQuick
import QtQuick.Controls
import QtTest
import Quoralin.Orvik
import Quoralin.Testing

Item {
    id: scene
    width: 780
    height: 520

    readonly property string peer: "0f8fad5b-d9cb-469f-a165-70867728950e"

    FakeChatBackend { id: fake }

    Button { id: opener; text: "compose" }

    Component {
        id: popupComponent
        NewChatPopup { backend: fake }
    }

    TestCase {
        name: "NewChatDirect"
        when: windowShown

        property var host: null

        // The backend's answer within the call: "validating", then a failure or "pending".
        function answerWith(error) {
            fake.reply("create_direct", function () {
                fake.chat_creation_error = ""
                fake.chat_creation_state = "validating"
                if (error !== "") {
                    fake.chat_creation_error = error
                    fake.chat_creation_state = "failed"
                } else {
                    fake.busy = true
                    fake.chat_creation_state = "pending"
                }
            })
        }

        function finish(state, error) {
            fake.busy = false
            if (error) fake.chat_creation_error = error
            fake.chat_creation_state = state
        }

        function init() {
            fake.clearCalls()
            fake.replies = ({})
            fake.activated = true
            fake.busy = false
            fake.incoming_call = false
            fake.call_active = false
            fake.reduced_motion = true
            fake.language = "ru"
            fake.chat_creation_state = ""
            fake.chat_creation_error = ""
            host = createTemporaryObject(popupComponent, scene)
            opener.forceActiveFocus()
            host.open()
            tryCompare(host.newChatPopup, "opened", true)
        }

        // The form is taller than the card in this window: bring the control into view first.
        function press(item) {
            item.forceActiveFocus()
            tryVerify(function () {
                const y = item.mapToItem(host.newChatScroll, 0, 0).y
                return y >= -0.5 && y + item.height <= host.newChatScroll.height + 0.5
            })
            mouseClick(item)
        }

        function field(name) { return findChild(host.newChatPopup.contentItem, name) }
        function errorLine() { return field("chatCreationError") }

        function test_opens_only_while_activated() {
            host.showNewChat = false
            tryCompare(host.newChatPopup, "visible", false)
            fake.activated = false
            host.open()
            verify(!host.newChatPopup.visible)
            fake.activated = true
            tryCompare(host.newChatPopup, "opened", true)
            verify(host.contactTitle.activeFocus)
            compare(field("newChatTitle").text, "Новый прямой чат")
        }

        function test_success_closes_and_gives_focus_back() {
            answerWith("")
            host.peerDeviceId.text = "  " + peer + " "
            host.contactTitle.text = " Анна "
            host.peerDeviceId.forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(fake.lastCall("create_direct").args, ["  " + peer + " ", " Анна "])
            compare(host.createChatButton.text, "Создание…")
            verify(!host.createChatButton.enabled)
            verify(!host.peerDeviceId.enabled)
            verify(!host.contactTitle.enabled)
            verify(host.newChatPopup.visible)
            finish("succeeded")
            compare(host.showNewChat, false)
            tryCompare(host.newChatPopup, "visible", false)
            verify(opener.activeFocus)
            // The fields keep what was typed for the next opening.
            host.open()
            tryCompare(host.newChatPopup, "opened", true)
            compare(host.peerDeviceId.text, "  " + peer + " ")
            compare(host.contactTitle.text, " Анна ")
        }

        function test_backend_errors_show_in_the_form_data() {
            return [
                { tag: "bad id", error: "Некорректный ID устройства" },
                { tag: "own device unknown", error: "Не удалось определить устройство. Войдите в аккаунт заново." },
                { tag: "own device", error: "Нельзя создать чат с этим же устройством" },
                { tag: "no session", error: "Сессия недоступна. Войдите в аккаунт заново." },
                { tag: "no store", error: "Локальная база недоступна" },
            ]
        }

        function test_backend_errors_show_in_the_form(data) {
            answerWith(data.error)
            host.peerDeviceId.text = "not-a-uuid"
            press(host.createChatButton)
            verify(errorLine().visible)
            compare(errorLine().text, data.error)
            verify(host.newChatPopup.visible)
            verify(!host.chatCreationSubmitted)
            // The same input again passes through "validating" and fails visibly again.
            host.chatCreationError = ""
            press(host.createChatButton)
            compare(errorLine().text, data.error)
        }

        function test_worker_failure_arrives_later() {
            answerWith("")
            host.peerDeviceId.text = peer
            press(host.createChatButton)
            verify(!errorLine().visible)
            finish("failed", "Сервер отклонил создание чата: HTTP 409")
            compare(errorLine().text, "Сервер отклонил создание чата: HTTP 409")
            verify(host.createChatButton.enabled)
        }

        function test_typing_a_device_id_clears_the_error_and_a_name_does_not() {
            answerWith("Некорректный ID устройства")
            host.peerDeviceId.text = "x"
            press(host.createChatButton)
            verify(errorLine().visible)
            host.contactTitle.text = "Имя"
            verify(errorLine().visible)
            host.peerDeviceId.text = "xy"
            verify(!errorLine().visible)
        }

        function test_blank_device_id_cannot_be_submitted() {
            host.peerDeviceId.text = "   "
            verify(!host.createChatButton.enabled)
            host.peerDeviceId.forceActiveFocus()
            keyClick(Qt.Key_Return)
            host.contactTitle.text = "Имя"
            host.contactTitle.forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(fake.countOf("create_direct"), 0)
        }

        function test_busy_elsewhere_disables_submit_but_not_cancel() {
            host.peerDeviceId.text = peer
            fake.busy = true
            compare(host.createChatButton.text, "Создание…")
            verify(!host.createChatButton.enabled)
            verify(field("newChatCreateGroup").enabled)
            press(field("cancelChatButton"))
            verify(!host.showNewChat)
        }

        function test_late_outcomes_after_cancel_change_nothing() {
            answerWith("")
            host.peerDeviceId.text = peer
            press(host.createChatButton)
            press(field("cancelChatButton"))
            tryCompare(host.newChatPopup, "visible", false)
            finish("succeeded")
            verify(!host.newChatPopup.visible)
            verify(!host.showNewChat)
            // A second request cancelled and the popup opened again: its failure is not shown.
            host.open()
            tryCompare(host.newChatPopup, "opened", true)
            press(host.createChatButton)
            compare(fake.countOf("create_direct"), 2)
            press(field("cancelChatButton"))
            host.open()
            tryCompare(host.newChatPopup, "opened", true)
            finish("failed", "Нет соединения с сервером")
            verify(!errorLine().visible)
            verify(host.newChatPopup.visible)
        }

        function test_calls_close_the_popup_data() {
            return [{ tag: "incoming call", prop: "incoming_call" }, { tag: "call started", prop: "call_active" }]
        }

        function test_calls_close_the_popup(data) {
            fake[data.prop] = true
            tryCompare(host.newChatPopup, "visible", false)
            verify(opener.activeFocus)
            fake[data.prop] = false
            host.open()
            tryCompare(host.newChatPopup, "opened", true)
            fake[data.prop] = false
            verify(host.newChatPopup.visible)
        }

        function test_hidden_previous_focus_is_left_alone() {
            opener.visible = false
            keyClick(Qt.Key_Escape)
            tryCompare(host.newChatPopup, "visible", false)
            verify(!host.showNewChat)
            verify(!opener.activeFocus)
            opener.visible = true
        }

        function test_backdrop_closes_and_the_card_does_not() {
            mouseClick(host.newChatCard, 10, 10)
            verify(host.newChatPopup.visible)
            mouseClick(host.newChatPopup.contentItem, 5, 5)
            verify(!host.showNewChat)
        }

        function test_card_size() {
            compare(host.newChatCard.width, 460)
            compare(host.newChatCard.scale, 1)
            press(field("newChatCreateGroup"))
            compare(host.newChatIsGroup, true)
            compare(host.newChatCard.width, 500)
            compare(host.newChatCard.height, 480)
        }

        function test_scale_grows_in_with_full_motion() {
            host.showNewChat = false
            fake.reduced_motion = false
            tryCompare(host.newChatCard, "scale", 0.96)
            host.open()
            tryCompare(host.newChatCard, "scale", 1)
        }

        function test_tab_to_a_control_below_the_viewport_scrolls_it_into_view() {
            scene.height = 300
            tryVerify(function () { return host.newChatScroll.contentHeight > host.newChatScroll.height })
            field("cancelChatButton").forceActiveFocus()
            tryVerify(function () {
                const b = field("cancelChatButton").mapToItem(host.newChatScroll, 0, 0).y + field("cancelChatButton").height
                return Math.abs(b - host.newChatScroll.height) < 1
            })
            host.contactTitle.forceActiveFocus()
            tryCompare(host.newChatScroll, "contentY", Math.max(0, host.contactTitle.mapToItem(host.newChatForm, 0, 0).y))
            scene.height = 520
        }

        function test_english_texts() {
            fake.language = "en"
            compare(field("newChatTitle").text, "New direct chat")
            compare(host.createChatButton.text, "Create chat")
            fake.busy = true
            compare(host.createChatButton.text, "Creating…")
            fake.busy = false
        }
    }
}

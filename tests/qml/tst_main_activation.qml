import QtQuick
import QtQuick.Layouts
import QtTest
import Quoralin.Orvik
import Quoralin.Testing

TestCase {
    id: testCase
    name: "ActivationScreen"
    width: 780
    height: 520
    visible: true
    when: windowShown

    Component { id: fakeComponent; FakeChatBackend {} }
    Component { id: hostComponent; WindowHostStub {} }
    Component { id: screenComponent; ActivationScreen { anchors.fill: parent } }

    property var backend
    property var host
    property var screen

    function init() {
        backend = createTemporaryObject(fakeComponent, testCase)
        host = createTemporaryObject(hostComponent, testCase)
        screen = createTemporaryObject(screenComponent, testCase, { backend: backend, host: host })
    }

    function cleanup() {
        screen.destroy()
        wait(0)
    }

    function shown() {
        const out = []
        for (const name of ["displayName", "inviteToken", "existingAccountCode", "wordBox", "existingAccount",
                            "activationBack", "statusRow", "keyNotice"])
            if (findChild(screen, name).visible) out.push(name)
        return out
    }

    function test_steps_data() {
        return [
            { tag: "welcome", step: 0, title: "Добро пожаловать", button: "Продолжить",
              shown: ["existingAccount"] },
            { tag: "token", step: 1, title: "Вход в аккаунт", button: "Войти",
              shown: ["displayName", "inviteToken", "activationBack", "statusRow", "keyNotice"] },
            { tag: "existing", step: 2, title: "Подключить аккаунт", button: "Начать безопасное подключение",
              shown: ["displayName", "existingAccountCode", "activationBack", "statusRow"] },
        ]
    }

    function test_steps(data) {
        host.activationStep = data.step
        compare(findChild(screen, "activationTitle").text, data.title)
        compare(screen.mainButton.text, data.button)
        compare(shown(), data.shown)
        compare(screen.displayName.labelText, data.step === 2 ? "Имя этого устройства" : "Ваше имя")
        compare(screen.mainButton.Layout.topMargin, data.step === 0 ? 42 : 0)
    }

    function test_link_states_data() {
        return [
            { tag: "idle", state: "idle", busy: false, code: true, words: false, button: "Начать безопасное подключение", call: "connect_existing_account" },
            { tag: "handshake", state: "handshake", busy: true, code: true, words: false, button: "Подключение…", call: "" },
            { tag: "sas_ready", state: "sas_ready", busy: false, code: false, words: true, button: "Слова совпадают — подключить", call: "confirm_existing_account_sas" },
            // A refused confirmation keeps the link: the same words are confirmed again.
            { tag: "presence_unavailable", state: "presence_unavailable", busy: false, code: false, words: true, button: "Слова совпадают — подключить", call: "confirm_existing_account_sas" },
            { tag: "claiming", state: "claiming", busy: true, code: true, words: false, button: "Подключение…", call: "" },
            { tag: "error", state: "error", busy: false, code: true, words: false, button: "Начать безопасное подключение", call: "connect_existing_account" },
        ]
    }

    function test_link_states(data) {
        host.activationStep = 2
        backend.target_link_state = data.state
        backend.target_link_sas = "alpha-beta-gamma-delta / echo-fox-golf-hotel"
        backend.busy = data.busy
        const code = screen.existingAccountCode
        compare(code.visible, data.code)
        compare(code.enabled, !data.busy)
        compare(screen.displayName.visible, true)
        compare(findChild(screen, "wordBox").visible, data.words)
        compare(screen.mainButton.text, data.button)
        compare(screen.mainButton.enabled, !data.busy)
        if (data.words) compare(findChild(screen, "sasWords").text, backend.target_link_sas)
        code.text = "  VE1-ABCD-EFGH "
        screen.displayName.text = "ноутбук"
        if (data.call === "") return
        waitForRendering(screen)
        mouseClick(screen.mainButton)
        compare(backend.calls.length, 1)
        compare(backend.calls[0].name, data.call)
        if (data.call === "connect_existing_account")
            compare(backend.calls[0].args, ["  VE1-ABCD-EFGH ", "ноутбук"])
    }

    function test_sign_in_flow() {
        waitForRendering(screen)
        mouseClick(screen.mainButton)
        compare(host.activationStep, 1)
        compare(backend.calls.length, 0)
        screen.inviteToken.text = " token "
        screen.displayName.text = "Ada"
        waitForRendering(screen)
        mouseClick(screen.mainButton)
        compare(backend.lastCall("activate").args, [" token ", "Ada"])
        backend.busy = true
        compare(screen.mainButton.text, "Подключение…")
        verify(!screen.inviteToken.enabled)
        // Back stays available while busy; the fields keep their text.
        mouseClick(findChild(screen, "activationBack"))
        compare(host.activationStep, 0)
        compare(backend.countOf("cancel_existing_account_link"), 0)
        compare(screen.mainButton.text, "Продолжить")
        verify(!screen.mainButton.enabled)
        mouseClick(findChild(screen, "existingAccount"))
        compare(host.activationStep, 2)
        compare(screen.displayName.text, "Ada")
        mouseClick(findChild(screen, "activationBack"))
        compare(backend.countOf("cancel_existing_account_link"), 1)
        backend.activated = true
        verify(!screen.visible)
        compare(host.activationStep, 0)
    }

    function test_return_in_a_field_submits_nothing() {
        host.activationStep = 1
        screen.inviteToken.forceActiveFocus()
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Enter)
        compare(backend.calls.length, 0)
    }

    function test_status_row() {
        host.activationStep = 1
        backend.status = "Сервер недоступен"
        const status = findChild(screen, "statusText")
        compare(status.text, "Сервер недоступен")
        verify(Qt.colorEqual(status.color, "#d88389"))
        backend.online = true
        backend.status = "Сервер подключён"
        verify(Qt.colorEqual(status.color, "#8edcbe"))
        // A refusal keeps the failure colour although the server answered.
        backend.status = "Приглашение недействительно или уже использовано"
        verify(Qt.colorEqual(status.color, "#d88389"))
        backend.status = "Сервер недоступен"
        backend.language = "en"
        compare(status.text, "Сервер недоступен")
        compare(findChild(screen, "activationTitle").text, "Sign in")
    }
    // The local data could not be read: whatever step the window was at, nothing signs in or
    // links, and the reason shows whole inside the card.
    function test_unreadable_store_offers_no_activation_data() {
        return [{ tag: "welcome", step: 0 }, { tag: "token", step: 1 }, { tag: "existing", step: 2 }]
    }

    function test_unreadable_store_offers_no_activation(data) {
        host.activationStep = data.step
        backend.online = true
        backend.status = "Сервер подключён"
        backend.store_failure = "Не удалось открыть локальное хранилище: файл повреждён или не является базой данных · "
                + "файл не изменён: /home/anna/.local/share/Quoralin/client.sqlite3"
        waitForRendering(screen)
        compare(shown(), [])
        verify(!screen.mainButton.visible)
        compare(findChild(screen, "activationTitle").text, "Локальные данные недоступны")
        const notice = findChild(screen, "storeFailureNotice")
        const text = findChild(screen, "storeFailureText")
        verify(notice.visible)
        compare(text.text, backend.store_failure)
        verify(text.lineCount > 1)
        verify(text.contentHeight <= text.height + 1)
        const box = notice.mapToItem(screen, 0, 0)
        verify(box.x >= 0 && box.x + notice.width <= screen.width)
        screen.submit()
        compare(backend.calls.length, 0)
    }
}

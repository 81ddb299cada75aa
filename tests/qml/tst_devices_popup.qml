import QtQuick
import QtQuick.Controls
import QtTest
import Quoralin.Orvik
import Quoralin.Testing

TestCase {
    id: testCase
    name: "DevicesPopup"
    width: 1180
    height: 760
    visible: true
    when: windowShown

    Component { id: fakeComponent; FakeChatBackend { activated: true; device_trust_state: "not_verified"; device_link_state: "idle" } }
    Component { id: hostComponent; WindowHostStub {} }
    Component {
        id: stageComponent
        Item {
            id: stage
            anchors.fill: parent
            property var backend
            property var host
            property alias popup: popup
            property alias below: below
            MouseArea { id: below; anchors.fill: parent; property int presses: 0; onPressed: ++presses }
            // The window font, as the popup inherits it in the window.
            DevicesPopup { id: popup; backend: stage.backend; host: stage.host; font.family: Typography.family; font.pixelSize: 16 }
        }
    }

    property var backend
    property var host
    property var stage
    property var devices: []

    readonly property string ownId: "11111111-1111-4111-8111-111111111111"
    readonly property string otherId: "22222222-2222-4222-8222-222222222222"

    function device(id, name, platform, state, current) {
        return { device_id: id, name: name, platform: platform, state: state, added_at_ms: 1, last_seen_at_ms: null, current: current }
    }

    function init() {
        failOnWarning(/./)
        backend = createTemporaryObject(fakeComponent, testCase)
        host = createTemporaryObject(hostComponent, testCase)
        devices = []
        backend.reply("account_device_at", function (index) {
            const i = Math.max(0, index)
            return i < testCase.devices.length ? (typeof testCase.devices[i] === "string" ? testCase.devices[i]
                                                                                      : JSON.stringify(testCase.devices[i])) : ""
        })
        stage = createTemporaryObject(stageComponent, testCase, { backend: backend, host: host })
    }
    function cleanup() {
        stage.destroy()
        wait(0)
    }

    function openPopup() {
        stage.popup.open()
        tryCompare(stage.popup, "opened", true)
        waitForRendering(stage)
    }
    function find(name) { return findChild(stage.popup.contentItem, name) }
    function rows() {
        const out = []
        const repeater = find("deviceRows")
        for (let i = 0; i < repeater.count; ++i) out.push(repeater.itemAt(i))
        return out
    }
    function setDevices(list) {
        devices = list
        backend.account_device_count = list.length
    }

    function test_size_data() {
        return [
            { tag: "large", w: 1180, h: 760, pw: 760, ph: 640 },
            { tag: "exact", w: 800, h: 680, pw: 760, ph: 640 },
            { tag: "small", w: 780, h: 520, pw: 740, ph: 480 },
        ]
    }
    function test_size(data) {
        host.width = data.w
        host.height = data.h
        openPopup()
        compare(stage.popup.width, data.pw)
        compare(stage.popup.height, data.ph)
    }

    function test_each_opening_refreshes_and_outside_presses_do_nothing() {
        openPopup()
        compare(backend.countOf("refresh_account_devices"), 1)
        mouseClick(stage, 10, 10)
        verify(stage.popup.opened)
        compare(stage.below.presses, 0)
        keyClick(Qt.Key_Escape)
        verify(stage.popup.opened, "no focus inside yet: Escape stays outside")
        mouseClick(find("devicesClose"))
        tryCompare(stage.popup, "visible", false)
        openPopup()
        compare(backend.countOf("refresh_account_devices"), 2)
        find("linkDeviceName").forceActiveFocus()
        keyClick(Qt.Key_Escape)
        tryCompare(stage.popup, "visible", false)
        compare(backend.countOf("refresh_account_devices"), 2, "closing sends nothing")
    }

    function test_trust_header_data() {
        return [
            { tag: "verified", state: "verified", text: "Цепочка доверия подтверждена ✓", colour: "#62d5a7" },
            { tag: "loading", state: "loading", text: "Проверяем цепочку доверия…", colour: Theme.textSecondary },
            { tag: "fork", state: "fork", text: "Обнаружен конфликт цепочки доверия", colour: "#ff6b7a" },
            { tag: "rollback", state: "rollback", text: "Обнаружен конфликт цепочки доверия", colour: "#ff6b7a" },
            { tag: "offline", state: "offline", text: "Показаны последние проверенные данные", colour: Theme.textSecondary },
            { tag: "deactivating", state: "deactivating", text: "Показаны последние проверенные данные", colour: Theme.textSecondary },
        ]
    }
    function test_trust_header(data) {
        backend.device_trust_state = data.state
        openPopup()
        compare(find("deviceTrustState").text, data.text)
        verify(Qt.colorEqual(find("deviceTrustState").color, data.colour))
        compare(find("deviceTrustState").Accessible.name, data.text)
    }

    function test_empty_list_text() {
        openPopup()
        backend.device_trust_state = "loading"
        verify(find("devicesEmpty").visible)
        compare(find("devicesEmpty").text, "Загружаем устройства…")
        backend.device_trust_state = "offline"
        compare(find("devicesEmpty").text, "Нет проверенных данных об устройствах.")
        backend.language = "en"
        compare(find("devicesEmpty").text, "No verified device data.")
        backend.device_trust_state = "loading"
        setDevices([device(ownId, "Ноутбук", "linux", "active", true)])
        verify(!find("devicesEmpty").visible, "any device hides it, whatever the state")
    }

    function test_rows() {
        setDevices([
            device(ownId, "Ноутбук", "linux", "active", true),
            device(otherId, "Телефон", "android", "active", false),
            device("33333333-3333-4333-8333-333333333333", "Старый", "windows", "revoked", false),
            device("44444444-4444-4444-8444-444444444444", "Блок", "macos", "security_blocked", false),
            device("55555555-5555-4555-8555-555555555555", "", "", "incomplete", false),
            "",
        ])
        backend.device_trust_state = "verified"
        openPopup()
        const r = rows()
        compare(r.length, 6)
        const expected = [
            { name: "Ноутбук · Это устройство", detail: "linux · Активно", dot: "#62d5a7", button: false, border: Theme.accent, bold: true },
            { name: "Телефон", detail: "android · Активно", dot: "#62d5a7", button: true, border: Theme.line, bold: false },
            { name: "Старый", detail: "windows · Деактивировано", dot: "#ff6b7a", button: false, border: Theme.line, bold: false },
            { name: "Блок", detail: "macos · Доступ заблокирован", dot: "#ffbf69", button: false, border: Theme.line, bold: false },
            { name: "Неизвестное устройство", detail: "unknown · Настройка не завершена", dot: "#ffbf69", button: false, border: Theme.line, bold: false },
            { name: "Неизвестное устройство", detail: "unknown · Настройка не завершена", dot: "#ffbf69", button: false, border: Theme.line, bold: false },
        ]
        for (let i = 0; i < r.length; ++i) {
            compare(findChild(r[i], "deviceName").text, expected[i].name, "row " + i)
            compare(findChild(r[i], "deviceDetail").text, expected[i].detail, "row " + i)
            verify(Qt.colorEqual(findChild(r[i], "deviceDot").color, expected[i].dot), "row " + i)
            compare(findChild(r[i], "deviceDeactivate").visible, expected[i].button, "row " + i)
            verify(Qt.colorEqual(r[i].border.color, expected[i].border), "row " + i)
            compare(findChild(r[i], "deviceName").font.weight, expected[i].bold ? Font.DemiBold : Font.Normal, "row " + i)
        }
        // Asked first in the window, naming the device; nothing goes on a cancel.
        const ask = stage.popup.deactivateAsk
        mouseClick(findChild(r[1], "deviceDeactivate"))
        tryCompare(ask, "opened", true)
        compare(backend.countOf("deactivate_account_device"), 0)
        compare(findChild(ask.contentItem, "deactivateTitle").text, "Деактивировать «Телефон»?")
        verify(findChild(ask.contentItem, "deactivateText").text.indexOf("«Телефон»") >= 0)
        mouseClick(findChild(ask.contentItem, "deactivateCancel"))
        tryCompare(ask, "visible", false)
        compare(backend.countOf("deactivate_account_device"), 0)
        mouseClick(findChild(r[1], "deviceDeactivate"))
        tryCompare(ask, "opened", true)
        mouseClick(findChild(ask.contentItem, "deactivateConfirm"))
        tryCompare(ask, "visible", false)
        compare(backend.lastCall("deactivate_account_device").args, [otherId])
        for (const state of ["loading", "fork", "rollback", "error"]) {
            backend.device_trust_state = state
            verify(findChild(r[1], "deviceDeactivate").enabled, state)
        }
        backend.device_trust_state = "deactivating"
        verify(!findChild(r[1], "deviceDeactivate").enabled)
        backend.language = "en"
        compare(findChild(r[0], "deviceName").text, "Ноутбук · This device")
        compare(findChild(r[2], "deviceDetail").text, "windows · Deactivated")
    }

    // Names and platforms come from other devices: markup in them is shown as it is.
    function test_markup_in_device_texts_is_plain() {
        setDevices([device(otherId, "<img src=\"http://127.0.0.1:9/x.png\"><b>Evil</b>", "<i>os</i>", "active", false)])
        backend.device_link_code = "VE1-<b>X</b>"
        backend.device_link_state = "sas_pending"
        backend.device_link_sas = "<u>alpha</u>-beta / gamma"
        openPopup()
        const row = rows()[0]
        compare(findChild(row, "deviceName").text, "<img src=\"http://127.0.0.1:9/x.png\"><b>Evil</b>")
        for (const name of ["deviceName", "deviceDetail"]) compare(findChild(row, name).textFormat, Text.PlainText, name)
        for (const name of ["linkWords", "linkState", "deviceTrustState"]) compare(find(name).textFormat, Text.PlainText, name)
        compare(find("linkCode").textFormat, TextEdit.PlainText)
        compare(find("linkCode").text, "VE1-<b>X</b>")
        compare(find("linkWords").text, "<u>alpha</u>-beta / gamma")
    }

    // A new list of the same length, or a device that changed state, shows at once.
    function test_rows_are_read_again_after_refresh_and_deactivation() {
        setDevices([device(ownId, "Ноутбук", "linux", "active", true), device(otherId, "Телефон", "android", "active", false)])
        backend.device_trust_state = "verified"
        openPopup()
        compare(findChild(rows()[1], "deviceDetail").text, "android · Активно")
        backend.device_trust_state = "deactivating"
        devices = [device(ownId, "Ноутбук", "linux", "active", true), device(otherId, "Телефон", "android", "revoked", false)]
        backend.device_trust_state = "verified"
        compare(findChild(rows()[1], "deviceDetail").text, "android · Деактивировано")
        verify(!findChild(rows()[1], "deviceDeactivate").visible)
        backend.device_trust_state = "loading"
        devices = [device(ownId, "Ноутбук", "linux", "active", true), device(otherId, "Планшет", "ios", "active", false)]
        backend.device_trust_state = "verified"
        compare(findChild(rows()[1], "deviceName").text, "Планшет")
    }

    function test_create_code_enabled_data() {
        return [
            { tag: "verified idle", trust: "verified", link: "idle", enabled: true },
            { tag: "verified pending", trust: "verified", link: "pending", enabled: true },
            { tag: "verified sas", trust: "verified", link: "sas_pending", enabled: true },
            { tag: "verified error", trust: "verified", link: "error", enabled: true },
            { tag: "verified creating", trust: "verified", link: "creating", enabled: false },
            { tag: "not verified", trust: "not_verified", link: "idle", enabled: false },
            { tag: "loading", trust: "loading", link: "idle", enabled: false },
            { tag: "offline", trust: "offline", link: "idle", enabled: false },
            { tag: "fork", trust: "fork", link: "idle", enabled: false },
            { tag: "deactivating", trust: "deactivating", link: "idle", enabled: false },
        ]
    }
    function test_create_code_enabled(data) {
        backend.device_trust_state = data.trust
        backend.device_link_state = data.link
        openPopup()
        compare(find("linkCreateCode").enabled, data.enabled)
    }

    function test_link_fields_and_begin() {
        backend.device_trust_state = "verified"
        openPopup()
        compare(find("linkDevicePlatform").text, Qt.platform.os)
        compare(find("linkDeviceName").Accessible.name, "Название нового устройства")
        mouseClick(find("linkCreateCode"))
        compare(backend.lastCall("begin_device_link").args, ["", Qt.platform.os])
        find("linkDeviceName").text = ""
        find("linkDeviceName").insert(0, "n".repeat(90))
        compare(find("linkDeviceName").text.length, 80)
        find("linkDevicePlatform").text = ""
        find("linkDevicePlatform").insert(0, "p".repeat(50))
        compare(find("linkDevicePlatform").text.length, 40)
        find("linkDevicePlatform").text = ""
        mouseClick(find("linkCreateCode"))
        compare(backend.lastCall("begin_device_link").args, ["n".repeat(80), ""])
        backend.language = "en"
        compare(find("linkDevicePlatform").Accessible.name, "Platform")
        compare(find("linkDeviceName").Accessible.name, "New device name")
    }

    // Texts that change while the popup is closed are measured again when it opens.
    function test_create_code_label_fits_after_language_and_size_change() {
        openPopup()
        const button = find("linkCreateCode")
        verify(button.width >= button.implicitWidth - 0.5)
        stage.popup.close()
        tryCompare(stage.popup, "visible", false)
        backend.language = "en"
        openPopup()
        stage.popup.close()
        tryCompare(stage.popup, "visible", false)
        backend.language = "ru"
        host.width = 780
        host.height = 520
        openPopup()
        tryVerify(() => button.width >= button.implicitWidth - 0.5, 1000, button.width + " < " + button.implicitWidth)
    }

    function test_code_box_card_and_poll_data() {
        return [
            { tag: "idle", link: "idle", code: "", card: false, poll: false },
            { tag: "creating", link: "creating", code: "", card: false, poll: false },
            { tag: "pending", link: "pending", code: "VE1-ABCD", card: false, poll: true },
            { tag: "claimed", link: "claimed", code: "VE1-ABCD", card: false, poll: true },
            { tag: "sas", link: "sas_pending", code: "VE1-ABCD", card: true, poll: false },
            { tag: "approving", link: "approving", code: "VE1-ABCD", card: false, poll: false },
            { tag: "approved", link: "approved", code: "VE1-ABCD", card: false, poll: true },
            { tag: "key setup", link: "key_setup", code: "VE1-ABCD", card: false, poll: true },
            { tag: "status unknown", link: "status_unknown", code: "VE1-ABCD", card: false, poll: false },
            { tag: "error keeps the code", link: "error", code: "VE1-ABCD", card: false, poll: false },
            { tag: "consumed", link: "consumed", code: "", card: false, poll: false },
            { tag: "presence unavailable", link: "presence_unavailable", code: "VE1-ABCD", card: false, poll: false },
            { tag: "expired", link: "expired", code: "", card: false, poll: false },
            { tag: "device limit", link: "device_limit_reached", code: "", card: false, poll: false },
            { tag: "cancelled", link: "cancelled", code: "", card: false, poll: false },
            { tag: "unavailable", link: "unavailable", code: "", card: false, poll: false },
        ]
    }
    function test_code_box_card_and_poll(data) {
        backend.device_link_state = data.link
        backend.device_link_code = data.code
        backend.device_link_sas = "alpha-beta-gamma-delta / one-two-three-four"
        compare(stage.popup.linkPoll.running, false, "nothing polls while the popup is closed")
        openPopup()
        compare(find("linkCode").visible, data.code !== "")
        compare(find("linkCancel").visible, data.code !== "")
        // Every state a person meets is a sentence, never the backend's word; before a link and
        // after it the line stays empty.
        const worded = data.link !== "idle" && data.link !== "consumed"
        compare(find("linkState").visible, worded)
        if (worded) {
            const russian = find("linkState").text
            verify(/^[А-Я][^_]* [^_]*[.…]$/.test(russian), russian)
            backend.language = "en"
            const english = find("linkState").text
            verify(/^[A-Z][^_]* [^_]*[.…]$/.test(english) && english !== russian, english)
        }
        compare(find("linkWordCard").visible, data.card)
        compare(stage.popup.linkPoll.running, data.poll)
        compare(stage.popup.linkPoll.interval, 1500)
    }

    function test_link_buttons_and_polling() {
        backend.device_trust_state = "verified"
        backend.device_link_state = "pending"
        backend.device_link_code = "VE1-ABCD-EFGH"
        openPopup()
        verify(find("linkCode").readOnly)
        verify(!find("linkCode").selectByMouse)
        compare(find("linkCode").Accessible.name, "Одноразовый код подключения")
        compare(backend.countOf("refresh_device_link"), 0, "the first poll waits an interval")
        tryVerify(() => backend.countOf("refresh_device_link") >= 1, 3000)
        mouseClick(find("linkCancel"))
        compare(backend.countOf("cancel_device_link"), 1)
        backend.device_link_state = "sas_pending"
        verify(!stage.popup.linkPoll.running)
        mouseClick(find("linkApprove"))
        compare(backend.countOf("approve_device_link"), 1)
        mouseClick(find("devicesClose"))
        tryCompare(stage.popup, "visible", false)
        backend.device_link_state = "pending"
        verify(!stage.popup.linkPoll.running, "closing stops the polls")
    }

    // The popup shows what ended a step begun in it, also with no code on screen; a report
    // from before an opening is not shown again.
    function test_outcome_shows_in_the_popup_without_a_code() {
        openPopup()
        const notice = find("devicesOutcome")
        const text = findChild(notice, "outcomeText")
        verify(!notice.visible)
        const refusal = "Системная проверка подлинности (polkit) недоступна; управление доверенными устройствами заблокировано"
        backend.report_failure(refusal)
        verify(notice.visible)
        compare(text.text, refusal)
        verify(!find("linkCode").visible, "no code shows")
        waitForRendering(stage)
        const box = text.mapToItem(stage.popup.contentItem, 0, 0, text.width, text.height)
        verify(box.x >= 0 && box.x + box.width <= stage.popup.contentItem.width, JSON.stringify(box))
        verify(box.y >= 0 && box.y + box.height <= stage.popup.contentItem.height, JSON.stringify(box))
        verify(text.width > 0 && text.contentWidth <= text.width + 1)
        const close = find("devicesClose")
        mouseClick(close)
        tryCompare(stage.popup, "visible", false)
        backend.report_failure("пока закрыто")
        openPopup()
        verify(!notice.visible, "neither the last report nor one made while closed shows at the new opening")
    }

    // The states that end a link without a code are told in full, in the window's language.
    function test_link_endings_are_told_without_a_code() {
        backend.device_trust_state = "verified"
        openPopup()
        backend.device_link_state = "device_limit_reached"
        compare(find("linkState").text, "У аккаунта уже два активных устройства — это предел. Деактивируйте одно из них выше, чтобы подключить новое.")
        backend.language = "en"
        compare(find("linkState").text, "The account already has two active devices, the limit. Deactivate one of them above to connect a new one.")
        backend.device_link_state = "expired"
        compare(find("linkState").text, "The code has expired and will no longer work. Create a new code.")
        verify(find("linkState").visible && !find("linkCode").visible)
        waitForRendering(stage)
        const line = find("linkState")
        verify(line.contentWidth <= line.width + 1, "the sentence wraps inside the column")
    }

    // A finished link leaves the name field empty for the next device.
    function test_a_finished_link_clears_the_name() {
        backend.device_trust_state = "verified"
        openPopup()
        find("linkDeviceName").text = "Ноутбук"
        backend.device_link_state = "key_setup"
        compare(find("linkDeviceName").text, "Ноутбук")
        backend.device_link_state = "consumed"
        compare(find("linkDeviceName").text, "")
    }

    // With three device rows the words and "Codes match" start below the popup's edge: the
    // column scrolls them into view, at both window sizes.
    function test_the_words_scroll_into_view_data() {
        return [ { tag: "780x520", w: 780, h: 520 }, { tag: "1180x760", w: 1180, h: 760 } ]
    }
    function test_the_words_scroll_into_view(data) {
        host.width = data.w
        host.height = data.h
        setDevices([device(ownId, "Ноутбук", "linux", "active", true), device(otherId, "Телефон", "android", "active", false),
                    device("33333333-3333-4333-8333-333333333333", "Старый", "windows", "revoked", false)])
        backend.device_trust_state = "verified"
        backend.device_link_state = "pending"
        backend.device_link_code = "VE1-" + "ABCD-".repeat(40) + "EF"
        openPopup()
        backend.device_link_sas = "alpha-beta-gamma-delta / one-two-three-four"
        backend.device_link_state = "sas_pending"
        const button = find("linkApprove")
        const view = stage.popup.deviceScroll
        tryVerify(function () {
            const b = button.mapToItem(view, 0, 0, button.width, button.height)
            return b.y >= 0 && b.y + b.height <= view.height
        }, 2000, "Codes match is outside the popup")
        mouseClick(button)
        compare(backend.countOf("approve_device_link"), 1)
    }

    // Removed from the account, the device is told so, shows itself as deactivated and offers
    // no button that could only fail.
    function test_a_revoked_device_offers_nothing_that_fails() {
        setDevices([device(ownId, "Ноутбук", "linux", "active", true), device(otherId, "Телефон", "android", "active", false)])
        backend.device_trust_state = "offline"
        backend.session_revoked = true
        openPopup()
        verify(find("devicesRevoked").visible)
        compare(find("devicesRevoked").text.indexOf("отключено от аккаунта") > 0, true)
        verify(!stage.popup.linkSection.visible)
        compare(findChild(rows()[0], "deviceDetail").text, "linux · Деактивировано")
        verify(!findChild(rows()[1], "deviceDeactivate").visible)
        backend.session_revoked = false
        verify(!find("devicesRevoked").visible)
        verify(stage.popup.linkSection.visible)
        verify(findChild(rows()[1], "deviceDeactivate").visible)
    }
}

import QtQuick
import QtQuick.Controls
import QtTest
import Quoralin.Orvik
import Quoralin.Testing

TestCase {
    id: testCase
    name: "SettingsFrame"
    width: 1180
    height: 760
    visible: true
    when: windowShown

    Component { id: fakeComponent; FakeChatBackend { activated: true } }
    Component { id: hostComponent; WindowHostStub {} }
    Component {
        id: stageComponent
        Item {
            id: stage
            anchors.fill: parent
            property var backend
            property var host
            property int devicesAsked: 0
            property alias popup: popup
            property alias below: below
            MouseArea { id: below; anchors.fill: parent; property int presses: 0; onPressed: ++presses }
            SettingsPopup {
                id: popup
                backend: stage.backend
                host: stage.host
                onDevicesRequested: ++stage.devicesAsked
            }
        }
    }

    property var backend
    property var host
    property var stage

    readonly property var keys: ["profile", "notifications", "privacy", "chats", "storage", "devices", "about"]

    function init() {
        failOnWarning(/./)
        backend = createTemporaryObject(fakeComponent, testCase, { reduced_motion: true })
        host = createTemporaryObject(hostComponent, testCase)
        stage = createTemporaryObject(stageComponent, testCase, { backend: backend, host: host })
    }

    function cleanup() {
        stage.destroy()
        wait(0)
        Theme.dark = true
    }

    function panel() { return stage.popup.panel }
    function find(name) { return findChild(stage.popup.contentItem, name) }
    function openOn(page) {
        panel().currentPage = page
        stage.popup.open()
        tryCompare(stage.popup, "opened", true)
        waitForRendering(stage)
    }

    function test_size_and_placement_data() {
        return [
            { tag: "wide window", width: 1180, height: 760, popupWidth: 390 },
            { tag: "just wide enough", width: 424, height: 600, popupWidth: 390 },
            { tag: "narrow window", width: 400, height: 520, popupWidth: 368 },
        ]
    }
    function test_size_and_placement(data) {
        host.width = data.width
        host.height = data.height
        openOn("overview")
        fuzzyCompare(stage.popup.width, data.popupWidth, 0.01)
        compare(stage.popup.height, data.height)
        fuzzyCompare(stage.popup.x, data.width - data.popupWidth, 0.01)
        compare(stage.popup.y, 0)
        compare(stage.popup.padding, 0)
        compare(panel().width, stage.popup.width)
    }

    function test_stays_on_the_right_edge_while_resized() {
        openOn("overview")
        host.width = 900
        compare(stage.popup.x, 510)
        host.height = 600
        compare(stage.popup.height, 600)
        host.width = 300
        fuzzyCompare(stage.popup.width, 276, 0.01)
        fuzzyCompare(stage.popup.x, 24, 0.01)
    }

    function test_slide_follows_motion_setting() {
        compare(stage.popup.enterSlide.duration, 0)
        compare(stage.popup.exitSlide.duration, 0)
        backend.reduced_motion = false
        compare(stage.popup.enterSlide.duration, 220)
        compare(stage.popup.enterSlide.easing.type, Easing.OutCubic)
        compare(stage.popup.exitSlide.duration, 180)
        compare(stage.popup.exitSlide.easing.type, Easing.InCubic)
        // With full motion the popup starts outside the window and slides in.
        stage.popup.open()
        verify(stage.popup.x > host.width - stage.popup.width)
        tryCompare(stage.popup, "x", host.width - stage.popup.width)
        stage.popup.close()
        tryCompare(stage.popup, "visible", false)
    }

    function test_layers_follow_the_page() {
        openOn("overview")
        verify(find("settingsOverview").visible)
        verify(!find("settingsBack").visible)
        verify(!find("settingsContent").visible)
        compare(find("settingsPages").implicitHeight, 0)
        for (const key of keys) {
            panel().currentPage = key
            verify(!find("settingsOverview").visible, key)
            verify(find("settingsBack").visible, key)
            verify(find("settingsContent").visible, key)
            const pages = find("settingsPages").children
            let shown = 0
            for (let i = 0; i < pages.length; ++i) {
                if (pages[i].visible) ++shown
                else compare(pages[i].height, 0, key)
            }
            compare(shown, 1, key)
            tryVerify(() => find("settingsPages").implicitHeight > 0, 1000, key)
            compare(find("settingsContent").contentHeight, find("settingsPages").implicitHeight + 54, key)
        }
    }

    function test_entries_open_pages_and_back_returns() {
        openOn("overview")
        mouseClick(find("settingsNav_privacy"))
        compare(panel().currentPage, "privacy")
        mouseClick(find("settingsBack"))
        compare(panel().currentPage, "overview")
        verify(stage.popup.opened)
    }

    function test_close_button_and_escape() {
        openOn("chats")
        mouseClick(find("settingsClose"))
        tryCompare(stage.popup, "visible", false)
        compare(panel().currentPage, "chats", "closing keeps the page")
        openOn("storage")
        keyClick(Qt.Key_Escape)
        tryCompare(stage.popup, "visible", false)
        compare(panel().currentPage, "storage", "Escape does not step back to the overview")
    }

    function test_press_outside_does_nothing() {
        openOn("overview")
        mouseClick(stage, 100, 300)
        verify(stage.popup.opened)
        compare(stage.below.presses, 0)
    }

    function test_overview_tab_order() {
        openOn("overview")
        const expected = keys.map(k => "settingsNav_" + k).concat(["settingsClose"])
        for (const name of expected) {
            keyClick(Qt.Key_Tab)
            compare(stage.popup.contentItem.Window.activeFocusItem.objectName, name)
            compare(find(name).parent.border.width, 2, name)
        }
        keyClick(Qt.Key_Return)
        tryCompare(stage.popup, "visible", false)
    }

    function test_entry_keys_data() {
        return [
            { tag: "return", key: Qt.Key_Return, page: "notifications" },
            { tag: "space", key: Qt.Key_Space, page: "notifications" },
            { tag: "keypad enter", key: Qt.Key_Enter, page: "overview" },
        ]
    }
    function test_entry_keys(data) {
        openOn("overview")
        find("settingsNav_notifications").forceActiveFocus()
        keyClick(data.key)
        compare(panel().currentPage, data.page)
    }

    function test_page_tab_order_and_back_keys() {
        openOn("about")
        keyClick(Qt.Key_Tab)
        compare(stage.popup.contentItem.Window.activeFocusItem.objectName, "settingsBack")
        verify(find("settingsBack").background.border.width === 2)
        keyClick(Qt.Key_Return)
        compare(panel().currentPage, "about", "Return does not press the back button")
        keyClick(Qt.Key_Tab)
        compare(stage.popup.contentItem.Window.activeFocusItem.objectName, "settingsClose")
        keyClick(Qt.Key_Tab)
        compare(stage.popup.contentItem.Window.activeFocusItem.objectName, "openWebsite")
        keyClick(Qt.Key_Tab)
        compare(stage.popup.contentItem.Window.activeFocusItem.objectName, "settingsBack")
        keyClick(Qt.Key_Space)
        compare(panel().currentPage, "overview")
    }

    function test_language_and_accessible_names() {
        openOn("overview")
        compare(find("settingsNav_devices").Accessible.name, "Устройства")
        compare(find("settingsClose").Accessible.name, "Закрыть настройки")
        compare(find("settingsBack").Accessible.name, "Назад к настройкам")
        compare(find("settingsVersion").text, "Quoralin " + BuildInfo.version)
        backend.language = "en"
        compare(find("settingsNav_devices").Accessible.name, "Devices")
        compare(find("settingsNav_chats").Accessible.name, "Chat appearance")
        compare(find("settingsClose").Accessible.name, "Close settings")
        compare(find("settingsBack").Accessible.name, "Back to settings")
    }

    function test_icons_follow_theme() {
        openOn("overview")
        const names = { profile: "user", notifications: "bell", privacy: "lock", chats: "chat",
                        storage: "storage", devices: "devices", about: "info" }
        for (const dark of [true, false]) {
            Theme.dark = dark
            for (const key of keys) {
                const image = find("settingsIcon_" + key)
                verify(String(image.source).endsWith(dark ? "/pulse/" + names[key] + ".svg" : "/icons/" + names[key] + "-light.svg"),
                       String(image.source))
                tryCompare(image, "status", Image.Ready)
            }
            for (const name of ["settingsBackIcon", "settingsCloseIcon"]) {
                tryCompare(find(name), "status", Image.Ready)
                verify(String(find(name).source).indexOf(dark ? "/pulse/" : "-light.svg") >= 0)
            }
        }
    }

    function test_frame_border_shows_around_pages_only() {
        openOn("overview")
        const frame = find("settingsFrame")
        compare(frame.border.width, 1)
        // The overview layer covers the frame and its border.
        compare(find("settingsOverview").width, frame.width)
        compare(find("settingsOverview").height, frame.height)
        panel().currentPage = "profile"
        verify(!find("settingsOverview").visible)
    }

    function test_devices_page_asks_for_devices() {
        openOn("devices")
        mouseClick(find("openDevices"))
        compare(stage.devicesAsked, 1)
        compare(backend.calls.length, 0)
    }
}

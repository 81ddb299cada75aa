import QtQuick
import QtQuick.Controls
import QtTest
import Quoralin.Orvik

// The settings and devices popups as the window declares them, over the real backend.
TestCase {
    id: testCase
    name: "MainSettings"
    when: windowShown

    property var window: null
    QtObject { id: appearance; property bool dark: true }

    function init() {
        failOnWarning(/./)
        const component = Qt.createComponent("qrc:/qt/qml/Quoralin/Orvik/qml/Main.qml")
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(null, { visible: true, appearance: appearance })
        verify(window !== null)
        window.chatBackend.update_motion_mode("reduced")
        window.chatBackend.update_language("ru")
        waitForRendering(window.contentItem)
    }

    function cleanup() {
        window.chatBackend.update_motion_mode("full")
        window.destroy()
        window = null
        wait(0)
    }

    function named(name) { return findChild(window.contentItem, name) }
    function popupNamed(popup, name) { return findChild(popup.contentItem, name) }

    function test_rail_buttons_open_the_panel_on_their_page() {
        // Made on the first opening, not with the window.
        compare(window.settingsPopup, null)
        compare(window.devicesPopup, null)
        // The rail comes with the chat window, once the device is activated.
        window.chatBackend.activated = true
        named("rail_settings").clicked()
        const popup = window.settingsPopup
        verify(popup !== null)
        tryCompare(popup, "opened", true)
        compare(window.settingsPanel.currentPage, "overview")
        compare(popup.width, 390)
        compare(popup.height, window.height)
        compare(popup.x, window.width - 390)
        keyClick(Qt.Key_Escape)
        tryCompare(popup, "visible", false)
        // Kept once made, and opened again on the page the rail asks for.
        window.settingsPanel.currentPage = "storage"
        named("rail_settings").clicked()
        tryCompare(popup, "opened", true)
        verify(window.settingsPopup === popup)
        compare(window.settingsPanel.currentPage, "overview")
        keyClick(Qt.Key_Escape)
        tryCompare(popup, "visible", false)
        named("railProfile").clicked()
        tryCompare(popup, "opened", true)
        compare(window.settingsPanel.currentPage, "profile")
        window.width = 1000
        tryCompare(window, "width", 1000)
        tryCompare(popup, "x", 610)
    }

    function test_devices_page_hands_over_to_the_devices_popup() {
        const popup = window.ensureSettings()
        window.settingsPanel.currentPage = "devices"
        popup.open()
        tryCompare(popup, "opened", true)
        mouseClick(popupNamed(popup, "openDevices"))
        tryCompare(popup, "visible", false)
        const devices = window.devicesPopup
        verify(devices !== null)
        tryCompare(devices, "opened", true)
        compare(devices.width, 760)
        compare(devices.height, 640)
        // This window has no account: the refresh has nothing to check.
        tryCompare(window.chatBackend, "device_trust_state", "unavailable")
        compare(popupNamed(devices, "devicesEmpty").text, "Нет проверенных данных об устройствах.")
        compare(popupNamed(devices, "deviceTrustState").text, "Показаны последние проверенные данные")
        verify(!popupNamed(devices, "linkCreateCode").enabled)
        tryCompare(popupNamed(devices, "devicesCloseIcon"), "status", Image.Ready)
        // The focus stayed in the window: Escape does not reach the popup until it has it.
        keyClick(Qt.Key_Escape)
        verify(devices.opened)
        mouseClick(popupNamed(devices, "devicesClose"))
        tryCompare(devices, "visible", false)
        verify(!popup.visible, "the settings do not come back")
    }
}

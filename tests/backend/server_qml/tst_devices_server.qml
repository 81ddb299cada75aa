import QtQuick
import QtQuick.Controls
import QtTest
import Quoralin.Orvik
import Quoralin.Lab

// The devices popup over a real backend and the real server: the list before and after
// activation, linking a second device from the popup, and deactivating it.
TestCase {
    id: testCase
    name: "DevicesOverServer"
    width: 1180
    height: 760
    visible: true
    when: windowShown

    readonly property int waitMs: 30000
    readonly property string markupName: "<img src=\"http://127.0.0.1:9/x.png\"><b>Ноутбук</b>"

    Component { id: backendComponent; LabBackend {} }
    Component {
        id: stageComponent
        Item {
            id: stage
            anchors.fill: parent
            property var backend
            property var host: QtObject { property real width: 1180; property real height: 760 }
            property alias popup: popup
            // The window's palette, as the main window hands it to its popups.
            DevicesPopup {
                id: popup
                backend: stage.backend
                host: stage.host
                font.family: Typography.family
                font.pixelSize: 16
                palette.window: Theme.surface0
                palette.windowText: Theme.textPrimary
                palette.base: Theme.surface1
                palette.text: Theme.textPrimary
                palette.button: Theme.surface2
                palette.buttonText: Theme.textPrimary
                palette.highlight: Theme.accent
                palette.highlightedText: "#FFFFFF"
                palette.placeholderText: Theme.textSecondary
            }
        }
    }

    // The popup as a person sees it, in both languages (the themes are the window harness's).
    function shoot(backend, name) {
        for (const language of ["ru", "en"]) {
            backend.update_language(language)
            waitForRendering(testCase.Window.contentItem)
            grabImage(testCase.Window.contentItem).save(lab.shotPath(name + "-" + language))
        }
        backend.update_language("ru")
    }

    function newBackend() {
        verify(lab.newDevice())
        const b = backendComponent.createObject(testCase)
        verify(b !== null)
        return b
    }
    function find(stage, name) { return findChild(stage.popup.contentItem, name) }
    function rowTexts(stage) {
        const repeater = find(stage, "deviceRows")
        const out = []
        for (let i = 0; i < repeater.count; ++i) {
            const row = repeater.itemAt(i)
            out.push({ name: findChild(row, "deviceName").text, detail: findChild(row, "deviceDetail").text,
                       button: findChild(row, "deviceDeactivate").visible, current: row.current, row: row })
        }
        return out
    }

    function test_link_a_second_device_from_the_popup_and_deactivate_it() {
        const anna = newBackend()
        const stage = createTemporaryObject(stageComponent, testCase, { backend: anna })

        // Before activation: nothing to check, no rows, no link.
        stage.popup.open()
        tryCompare(stage.popup, "opened", true)
        tryCompare(anna, "device_trust_state", "unavailable")
        verify(find(stage, "devicesEmpty").visible)
        compare(find(stage, "deviceRows").count, 0)
        verify(!find(stage, "linkCreateCode").enabled)
        stage.popup.close()

        anna.activate(lab.invite(), "Анна")
        tryCompare(anna, "activated", true, waitMs)
        anna.start_sync()
        tryCompare(anna, "status", "E2EE-синхронизация активна", waitMs)

        // One device: this one.
        stage.popup.open()
        tryCompare(anna, "device_trust_state", "verified", waitMs)
        tryCompare(find(stage, "deviceRows"), "count", 1)
        let rows = rowTexts(stage)
        compare(rows[0].name, "Анна · Это устройство")
        verify(rows[0].detail.endsWith(" · Активно"))
        verify(!rows[0].button)
        compare(find(stage, "deviceTrustState").text, "Цепочка доверия подтверждена ✓")
        verify(!find(stage, "devicesEmpty").visible)

        // Link a new device: the code, then the words on both sides.
        find(stage, "linkDeviceName").text = "Ноутбук"
        verify(find(stage, "linkCreateCode").enabled)
        mouseClick(find(stage, "linkCreateCode"))
        tryCompare(anna, "device_link_state", "pending", waitMs)
        verify(find(stage, "linkCode").visible)
        const code = find(stage, "linkCode").text
        verify(code.startsWith("VE1-"), code)
        compare(find(stage, "linkState").text, "Введите этот код на новом устройстве. Он действует 2 минуты.")
        verify(stage.popup.linkPoll.running)

        const laptop = newBackend()
        laptop.connect_existing_account(code, markupName)
        tryCompare(laptop, "target_link_state", "sas_ready", waitMs)
        tryCompare(anna, "device_link_state", "sas_pending", waitMs)
        verify(find(stage, "linkWordCard").visible)
        compare(find(stage, "linkWords").text, laptop.target_link_sas)
        compare(find(stage, "linkWords").text.split(" / ").length, 2)
        verify(!stage.popup.linkPoll.running)
        shoot(anna, "devices-words")

        // Both confirm; the popup follows the link until it is consumed and lists both devices.
        laptop.confirm_existing_account_sas()
        mouseClick(find(stage, "linkApprove"))
        verify(!find(stage, "linkWordCard").visible)
        tryCompare(anna, "device_link_state", "key_setup", waitMs)
        tryCompare(laptop, "target_link_state", "consumed", waitMs)
        tryCompare(anna, "device_link_state", "consumed", waitMs)
        tryCompare(anna, "device_trust_state", "verified", waitMs)
        verify(!find(stage, "linkCode").visible, "the used code is gone")
        compare(find(stage, "linkDeviceName").text, "", "the next device starts with a name of its own")
        tryCompare(find(stage, "deviceRows"), "count", 2)
        rows = rowTexts(stage)
        compare(rows[0].name, "Анна · Это устройство")
        compare(rows[1].name, markupName, "a name with markup is shown as it is")
        compare(findChild(rows[1].row, "deviceName").textFormat, Text.PlainText)
        verify(rows[1].detail.endsWith(" · Активно"), rows[1].detail)
        verify(rows[1].button)
        shoot(anna, "devices-two")

        // Deactivate the laptop, asked first in the window: the list keeps its length and the row
        // shows the new state.
        mouseClick(findChild(rows[1].row, "deviceDeactivate"))
        const ask = stage.popup.deactivateAsk
        tryCompare(ask, "opened", true)
        compare(anna.device_trust_state, "verified", "nothing goes before the person says so")
        compare(findChild(ask.contentItem, "deactivateTitle").text, "Деактивировать «" + markupName + "»?")
        shoot(anna, "devices-ask-deactivation")
        mouseClick(findChild(ask.contentItem, "deactivateConfirm"))
        compare(anna.device_trust_state, "deactivating")
        verify(!findChild(rows[1].row, "deviceDeactivate").enabled)
        tryCompare(anna, "device_trust_state", "verified", waitMs)
        compare(anna.account_device_count, 2)
        rows = rowTexts(stage)
        verify(rows[1].detail.endsWith(" · Деактивировано"), rows[1].detail)
        verify(!rows[1].button)
        shoot(anna, "devices-deactivated")

        stage.popup.close()
        laptop.destroy()
        anna.destroy()
    }
}

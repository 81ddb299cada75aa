import QtQuick
import QtQuick.Controls
import QtTest
import Quoralin.Orvik
import Quoralin.Testing

TestCase {
    id: testCase
    name: "SettingsPages"
    width: 390
    height: 760
    visible: true
    when: windowShown

    Component { id: fakeComponent; FakeChatBackend { activated: true; reduced_motion: true } }
    Component {
        id: panelComponent
        SettingsPanel {
            width: 390
            height: 760
            version: "0.2.34"
            iconRoot: Theme.iconRoot
            websiteUrl: "https://quoralin.example/"
            urlOpener: QtObject {
                property var opened: []
                function openUrlExternally(url) { opened.push(String(url)); return true }
            }
        }
    }
    Component { id: pasteComponent; TextEdit { width: 300; height: 30 } }

    property var backend
    property var panel

    function init() {
        failOnWarning(/./)
        backend = createTemporaryObject(fakeComponent, testCase)
        panel = createTemporaryObject(panelComponent, testCase, { backend: backend })
    }
    function cleanup() {
        panel.destroy()
        wait(0)
    }

    function find(name) { return findChild(panel, name) }
    function show(page) {
        panel.currentPage = page
        waitForRendering(panel)
    }

    function test_initials_data() {
        return [
            { tag: "empty", name: "", initials: "QV" },
            { tag: "one letter", name: "a", initials: "A" },
            { tag: "cyrillic", name: "иван", initials: "ИВ" },
            { tag: "two words", name: "anna smith", initials: "AN" },
            { tag: "leading blank", name: " bob", initials: " B" },
            { tag: "digits", name: "42x", initials: "42" },
            { tag: "outside the BMP", name: "\uD83D\uDE00abc", initials: "\uD83D\uDE00" },
            { tag: "sharp s", name: "ßa", initials: "SSA" },
        ]
    }
    function test_initials(data) {
        backend.display_name = data.name
        show("profile")
        compare(find("profileInitials").text, data.initials)
        compare(find("profileName").text, data.name)
    }

    function test_profile_lines_and_fallbacks() {
        show("profile")
        compare(find("profileUsername").text, "Добавьте имя пользователя")
        verify(Qt.colorEqual(find("profileUsername").color, panel.accentColor))
        compare(find("profileBio").text, "Расскажите о себе")
        verify(Qt.colorEqual(find("profileBio").color, panel.secondaryColor))
        verify(!find("profileBadge").visible)
        backend.profile_accent = "#24A887"
        compare(find("profileAccentLine").text, "  #24A887")
        backend.profile_username = "anna_k"
        backend.profile_bio = "Пишу код. ".repeat(40)
        backend.profile_status_emoji = "🚀"
        compare(find("profileUsername").text, "@anna_k")
        verify(find("profileBadge").visible)
        compare(find("profileAccentLine").text, "🚀  #24A887")
        verify(Qt.colorEqual(find("profileAccentLine").color, "#24A887"))
        verify(Qt.colorEqual(find("profileAvatar").color, "#24A887"))
        compare(find("profileBio").lineCount, 2)
        verify(find("profileBio").truncated)
        backend.language = "en"
        compare(find("profileUsername").text, "@anna_k")
        backend.profile_username = ""
        compare(find("profileUsername").text, "Add a username")
    }

    // Texts that come from the profile or other devices are never read as markup.
    function test_profile_texts_are_plain() {
        backend.display_name = "<b>Анна</b>"
        backend.profile_bio = "<img src=\"http://127.0.0.1:9/x.png\">"
        show("profile")
        for (const name of ["profileName", "profileBio", "profileUsername", "profileAccentLine", "profileInitials"])
            compare(find(name).textFormat, Text.PlainText, name)
        compare(find("profileName").text, "<b>Анна</b>")
    }

    function test_device_id_is_shown_selectable_and_copied() {
        backend.device_id = "6f1c0d52-3a4b-4c5d-8e9f-0a1b2c3d4e5f"
        show("profile")
        const id = find("profileDeviceId")
        compare(id.text, backend.device_id)
        verify(id.readOnly)
        verify(id.selectByMouse)
        compare(id.textFormat, TextEdit.PlainText)
        compare(find("profileCopyDeviceId").text, "Скопировать ID")
        mouseClick(find("profileCopyDeviceId"))
        compare(id.selectedText, "", "copying leaves no selection behind")
        // The button says that it copied, then reads as before.
        compare(find("profileCopyDeviceId").text, "Скопировано ✓")
        tryCompare(find("profileCopyDeviceId"), "text", "Скопировать ID", 3000)
        const target = createTemporaryObject(pasteComponent, testCase)
        target.paste()
        compare(target.text, backend.device_id)
        backend.device_id = ""
        verify(!find("profileCopyDeviceId").enabled)
    }

    function test_edit_button_opens_the_editor_only() {
        show("profile")
        backend.clearCalls()
        mouseClick(find("profileEdit"))
        tryCompare(panel.editProfile, "opened", true)
        compare(backend.calls.length, 0)
    }

    function test_switch_rows_data() {
        return [
            { tag: "notifications", page: "notifications", row: "notificationsSwitch", key: "notifications_enabled" },
            { tag: "previews", page: "notifications", row: "previewsSwitch", key: "notification_previews" },
            { tag: "screenshots", page: "privacy", row: "screenshotSwitch", key: "screenshots_allowed" },
            { tag: "media", page: "storage", row: "mediaDownloadSwitch", key: "auto_download_media" },
        ]
    }
    function test_switch_rows(data) {
        backend[data.key] = true
        show(data.page)
        const row = find(data.row)
        verify(row.checked)
        mouseClick(findChild(row, "settingSwitchRow"))
        compare(backend.countOf("update_preference"), 1)
        compare(backend.lastCall("update_preference").args, [data.key, false])
        backend[data.key] = false
        verify(!findChild(row, "settingSwitchControl").checked)
    }

    function test_switch_row_titles_follow_language() {
        show("notifications")
        compare(find("notificationsSwitch").title, "Уведомления")
        compare(find("previewsSwitch").description, "Показывать содержимое в уведомлении")
        backend.language = "en"
        compare(find("notificationsSwitch").title, "Notifications")
        compare(find("previewsSwitch").title, "Message previews")
        show("privacy")
        compare(find("screenshotSwitch").title, "Allow screenshots")
    }

    function test_choice_rows_data() {
        return [
            { tag: "theme light from dark", prop: "theme", value: "dark", click: "theme_light", call: "update_theme", arg: "light",
              buttons: ["theme_system", "theme_light", "theme_dark"], selected: "theme_dark" },
            { tag: "theme selected again", prop: "theme", value: "system", click: "theme_system", call: "update_theme", arg: "system",
              buttons: ["theme_system", "theme_light", "theme_dark"], selected: "theme_system" },
            { tag: "motion system shows full", prop: "motion_mode", value: "system", click: "motion_full", call: "update_motion_mode", arg: "full",
              buttons: ["motion_full", "motion_reduced"], selected: "motion_full" },
            { tag: "motion reduced", prop: "motion_mode", value: "full", click: "motion_reduced", call: "update_motion_mode", arg: "reduced",
              buttons: ["motion_full", "motion_reduced"], selected: "motion_full" },
            { tag: "language", prop: "language", value: "ru", click: "language_en", call: "update_language", arg: "en",
              buttons: ["language_ru", "language_en"], selected: "language_ru" },
        ]
    }
    function test_choice_rows(data) {
        backend[data.prop] = data.value
        show("chats")
        for (const name of data.buttons) compare(find(name).checked, name === data.selected, name)
        mouseClick(find(data.click))
        compare(backend.lastCall(data.call).args, [data.arg])
        compare(backend.countOf(data.call), 1)
        // The fake changes nothing by itself: the click alone must not change the look.
        for (const name of data.buttons) compare(find(name).checked, name === data.selected, "after click " + name)
        backend[data.prop] = data.arg
        for (const name of data.buttons) {
            const expected = data.prop === "motion_mode" ? (name === "motion_reduced") === (data.arg === "reduced") : name.endsWith(data.arg)
            compare(find(name).checked, expected, "after change " + name)
        }
    }

    function test_language_labels() {
        show("chats")
        compare(find("language_ru").text, "Русский")
        compare(find("language_en").text, "English")
        backend.language = "en"
        compare(find("language_ru").text, "Russian")
        compare(find("language_en").text, "English")
        compare(find("theme_dark").text, "Dark")
    }

    function test_volume_slider() {
        show("chats")
        const slider = find("volumeSlider")
        compare(slider.width, 188, "358 wide column less 170")
        compare(slider.from, 50)
        compare(slider.to, 200)
        compare(slider.stepSize, 0)
        compare(slider.value, 100)
        compare(find("volumeValue").text, "100%")
        backend.voice_volume = 50
        compare(find("volumeValue").text, "50%")
        compare(slider.value, 50)
        backend.voice_volume = 200
        compare(find("volumeValue").text, "200%")
        backend.voice_volume = 100
        slider.forceActiveFocus()
        keyClick(Qt.Key_Right)
        compare(backend.lastCall("update_voice_volume").args, [100])
        compare(find("volumeValue").text, "100%")
        for (let i = 0; i < 5; ++i) keyClick(Qt.Key_Right)
        compare(backend.lastCall("update_voice_volume").args, [101], "past 100.5 the whole number is 101")
    }

    function test_volume_drag_sends_whole_numbers() {
        show("chats")
        const slider = find("volumeSlider")
        backend.clearCalls()
        const handle = slider.handle
        const y = slider.height / 2
        mousePress(slider, slider.leftPadding + slider.visualPosition * slider.availableWidth, y)
        for (let x = slider.leftPadding + slider.visualPosition * slider.availableWidth; x < slider.width + 40; x += 7)
            mouseMove(slider, x, y)
        mouseRelease(slider, slider.width + 40, y)
        verify(backend.countOf("update_voice_volume") > 3)
        for (const c of backend.calls) {
            if (c.name !== "update_voice_volume") continue
            compare(c.args[0], Math.round(c.args[0]))
            verify(c.args[0] >= 50 && c.args[0] <= 200)
        }
        compare(backend.lastCall("update_voice_volume").args, [200], "dragging past the end stops at 200")
    }

    function test_about_and_devices_pages() {
        show("about")
        compare(find("aboutVersion").text, "Версия 0.2.34")
        backend.language = "en"
        compare(find("aboutVersion").text, "Version 0.2.34")
        mouseClick(find("openWebsite"))
        compare(panel.urlOpener.opened, ["https://quoralin.example/"])
        compare(panel.currentPage, "about")
        show("devices")
        let asked = 0
        panel.devicesRequested.connect(function () { ++asked })
        backend.clearCalls()
        mouseClick(find("openDevices"))
        compare(asked, 1)
        compare(backend.calls.length, 0)
    }

    function test_one_page_takes_room() {
        show("profile")
        const pages = find("settingsPages")
        tryVerify(() => pages.implicitHeight > 400)
        const profileHeight = pages.implicitHeight
        show("devices")
        tryVerify(() => pages.implicitHeight < profileHeight)
        show("overview")
        tryCompare(pages, "implicitHeight", 0)
    }
}

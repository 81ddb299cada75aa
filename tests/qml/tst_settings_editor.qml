import QtQuick
import QtQuick.Controls
import QtTest
import Quoralin.Orvik
import Quoralin.Testing

TestCase {
    id: testCase
    name: "ProfileEditor"
    width: 1180
    height: 760
    visible: true
    when: windowShown

    Component {
        id: fakeComponent
        FakeChatBackend {
            activated: true
            reduced_motion: true
            display_name: "Анна"
            profile_username: "anna"
            profile_bio: "Привет"
            profile_status_emoji: "💬"
            profile_accent: "#7C6CF2"
        }
    }
    Component { id: hostComponent; WindowHostStub {} }
    Component {
        id: stageComponent
        Item {
            id: stage
            anchors.fill: parent
            property var backend
            property var host
            property alias popup: popup
            SettingsPopup { id: popup; backend: stage.backend; host: stage.host }
        }
    }

    property var backend
    property var stage
    property var editor

    function init() {
        failOnWarning(/./)
        backend = createTemporaryObject(fakeComponent, testCase)
        const host = createTemporaryObject(hostComponent, testCase)
        stage = createTemporaryObject(stageComponent, testCase, { backend: backend, host: host })
        stage.popup.panel.currentPage = "profile"
        stage.popup.open()
        tryCompare(stage.popup, "opened", true)
        editor = stage.popup.panel.editProfile
    }
    function cleanup() {
        stage.destroy()
        wait(0)
    }

    function openEditor() {
        editor.open()
        tryCompare(editor, "opened", true)
    }
    function find(name) { return findChild(editor.contentItem, name) }
    // The backend's answer to update_profile: the status it would set and whether it stored.
    function answerWith(status, store) {
        backend.reply("update_profile", function (name, username, bio, emoji, accent) {
            if (store) {
                backend.display_name = name
                backend.profile_username = username
            }
            backend.status = status
        })
    }

    function test_size_and_place() {
        openEditor()
        compare(editor.width, 390 - 24)
        compare(editor.height, Math.min(620, 760 - 24))
        compare(editor.x + editor.width / 2, 1180 / 2, "centred on the window, not the panel")
        compare(editor.padding, 20)
    }

    function test_each_opening_loads_the_stored_values() {
        openEditor()
        compare(editor.nameField.text, "Анна")
        compare(editor.usernameField.text, "anna")
        compare(editor.bioField.text, "Привет")
        compare(editor.emojiField.text, "💬")
        compare(editor.selectedAccent, "#7C6CF2")
        compare(find("swatch_#7C6CF2").border.width, 3)
        compare(find("swatch_#4DA3FF").border.width, 1)
        verify(!editor.nameField.activeFocus, "no field has the focus at first")
        editor.nameField.text = "Черновик"
        mouseClick(find("swatch_#24A887"))
        compare(editor.selectedAccent, "#24A887")
        mouseClick(find("profileCancel"))
        tryCompare(editor, "visible", false)
        compare(backend.countOf("update_profile"), 0)
        openEditor()
        verify(!find("profileCancel").activeFocus, "the button that closed it last has no focus")
        keyClick(Qt.Key_Tab)
        verify(editor.nameField.activeFocus, "Tab starts at the name")
        compare(editor.nameField.text, "Анна", "an abandoned edit does not survive")
        compare(editor.selectedAccent, "#7C6CF2")
    }

    function test_unknown_accent_passes_back_unchanged() {
        backend.profile_accent = "#4da3ff"
        answerWith("Профиль сохранён", false)
        openEditor()
        for (const colour of editor.accents) compare(find("swatch_" + colour).border.width, 1, colour)
        mouseClick(find("profileSave"))
        compare(backend.lastCall("update_profile").args, ["Анна", "anna", "Привет", "💬", "#4da3ff"])
    }

    function test_save_hands_over_the_fields_untrimmed() {
        answerWith("Профиль сохранён", true)
        openEditor()
        editor.nameField.text = "  Анна К  "
        editor.usernameField.text = "@anna_k"
        find("swatch_#E28A3B").children[0].forceActiveFocus()
        keyClick(Qt.Key_Space)
        mouseClick(find("profileSave"))
        compare(backend.lastCall("update_profile").args, ["  Анна К  ", "@anna_k", "Привет", "💬", "#E28A3B"])
        tryCompare(editor, "visible", false)
        verify(stage.popup.opened, "the panel stays open")
    }

    // A refused save keeps the editor and its values and says why; a later success closes it.
    function test_refused_save_stays_open_with_the_reason() {
        answerWith("Имя пользователя: только латиница, цифры и _", false)
        openEditor()
        editor.usernameField.text = "not valid!"
        mouseClick(find("profileSave"))
        verify(editor.opened)
        compare(find("profileError").text, "Имя пользователя: только латиница, цифры и _")
        verify(find("profileError").visible)
        compare(find("profileError").textFormat, Text.PlainText)
        compare(editor.usernameField.text, "not valid!")
        // The same refusal again does not change the status, and the reason stays.
        mouseClick(find("profileSave"))
        verify(editor.opened)
        compare(find("profileError").text, "Имя пользователя: только латиница, цифры и _")
        answerWith("Профиль сохранён", true)
        editor.usernameField.text = "anna_k"
        mouseClick(find("profileSave"))
        tryCompare(editor, "visible", false)
        compare(backend.profile_username, "anna_k")
        openEditor()
        verify(!find("profileError").visible, "a new opening starts without the old reason")
    }

    function test_save_that_sets_no_status_is_not_taken_for_success() {
        backend.status = "E2EE-синхронизация активна"
        backend.reply("update_profile", function () {})
        openEditor()
        mouseClick(find("profileSave"))
        verify(editor.opened)
        compare(find("profileError").text, "Профиль не сохранён")
    }

    function test_field_limits_data() {
        return [
            { tag: "name", field: "nameField", limit: 80 },
            { tag: "username", field: "usernameField", limit: 32 },
            { tag: "emoji", field: "emojiField", limit: 12 },
        ]
    }
    function test_field_limits(data) {
        openEditor()
        const field = editor[data.field]
        field.text = ""
        field.forceActiveFocus()
        field.insert(0, "x".repeat(data.limit + 5))
        compare(field.text.length, data.limit)
        keyClick(Qt.Key_Z)
        compare(field.text.length, data.limit)
        // An astral character counts two.
        field.text = ""
        field.insert(0, "😀".repeat(data.limit))
        compare(field.text.length, data.limit)
    }

    function test_bio_rule() {
        openEditor()
        const bio = editor.bioField
        bio.text = "a".repeat(160)
        bio.forceActiveFocus()
        bio.cursorPosition = 10
        keyClick(Qt.Key_B)
        compare(bio.text.length, 160)
        compare(bio.text.charAt(10), "b", "the typed character stays at the cursor")
        compare(bio.cursorPosition, 11)
        compare(bio.text, "a".repeat(10) + "b" + "a".repeat(149))
        bio.text = ""
        bio.insert(0, "c".repeat(200))
        compare(bio.text.length, 160)
        verify(bio.cursorPosition <= 160)
        // A stored bio that is too long is cut when loaded.
        backend.profile_bio = "d".repeat(170)
        editor.close()
        tryCompare(editor, "visible", false)
        openEditor()
        compare(editor.bioField.text, "d".repeat(160))
        keyClick(Qt.Key_Escape)
    }

    function test_bio_keys_and_tab_order() {
        openEditor()
        const bio = editor.bioField
        bio.text = ""
        bio.forceActiveFocus()
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Tab)
        compare(bio.text, "\n\t", "Return and Tab go into the bio")
        editor.nameField.forceActiveFocus()
        keyClick(Qt.Key_Tab)
        verify(editor.usernameField.activeFocus)
        keyClick(Qt.Key_Tab)
        verify(bio.activeFocus)
        editor.emojiField.forceActiveFocus()
        for (let i = 0; i < 6; ++i) {
            keyClick(Qt.Key_Tab)
            compare(Window.activeFocusItem.Accessible.name, "Цвет профиля " + editor.accents[i])
        }
        keyClick(Qt.Key_Tab)
        compare(Window.activeFocusItem.objectName, "profileCancel")
        keyClick(Qt.Key_Tab)
        compare(Window.activeFocusItem.objectName, "profileSave")
    }

    function test_swatch_accessibility_and_focus_look() {
        openEditor()
        const area = find("swatch_#D45D79").children[0]
        compare(area.Accessible.role, Accessible.RadioButton)
        compare(area.Accessible.checked, false)
        area.forceActiveFocus()
        compare(find("swatch_#D45D79").border.width, 3, "a focused swatch looks selected")
        keyClick(Qt.Key_Return)
        compare(area.Accessible.checked, true)
        backend.language = "en"
        compare(area.Accessible.name, "Profile color #D45D79")
    }

    function test_escape_closes_only_the_editor() {
        openEditor()
        editor.nameField.forceActiveFocus()
        keyClick(Qt.Key_Escape)
        tryCompare(editor, "visible", false)
        verify(stage.popup.opened)
        compare(backend.countOf("update_profile"), 0)
    }
}

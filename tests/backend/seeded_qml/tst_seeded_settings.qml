import QtQuick
import QtQuick.Controls
import QtTest
import Quoralin.Orvik
import Quoralin.Seeded

// The settings panel and the profile editor over the real backend and its store.
TestCase {
    id: testCase
    name: "SeededSettings"
    width: 1180
    height: 760
    visible: true
    when: windowShown

    QtObject { id: windowSize; property real width: 1180; property real height: 760 }
    Component { id: backendComponent; SeededBackend {} }
    Component {
        id: stageComponent
        Item {
            id: stage
            anchors.fill: parent
            property var backend
            property var host: windowSize
            property alias popup: popup
            SettingsPopup { id: popup; backend: stage.backend; host: stage.host }
        }
    }

    property var backend
    property var stage

    function init() {
        failOnWarning(/./)
        backend = createTemporaryObject(backendComponent, testCase)
        backend.update_motion_mode("reduced")
        stage = createTemporaryObject(stageComponent, testCase, { backend: backend })
        stage.popup.panel.currentPage = "profile"
        stage.popup.open()
        tryCompare(stage.popup, "opened", true)
    }
    function cleanup() {
        backend.update_motion_mode("full")
        stage.destroy()
        wait(0)
    }

    function editor() { return stage.popup.panel.editProfile }
    function inEditor(name) { return findChild(editor().contentItem, name) }
    function inPanel(name) { return findChild(stage.popup.panel, name) }
    function openEditor() {
        mouseClick(inPanel("profileEdit"))
        tryCompare(editor(), "opened", true)
    }

    function test_editor_refuses_then_saves_and_the_store_keeps_it() {
        openEditor()
        compare(editor().nameField.text, "Анна")
        editor().usernameField.text = "анна"
        editor().bioField.text = "  Пишу код  "
        mouseClick(inEditor("profileSave"))
        verify(editor().opened, "a refused profile keeps the editor open")
        compare(inEditor("profileError").text, "Имя пользователя: только латиница, цифры и _")
        compare(backend.profile_username, "")
        mouseClick(inEditor("profileSave"))
        verify(editor().opened)
        compare(inEditor("profileError").text, "Имя пользователя: только латиница, цифры и _")

        editor().usernameField.text = "@anna_k"
        mouseClick(inEditor("swatch_#D45D79"))
        mouseClick(inEditor("profileSave"))
        tryCompare(editor(), "visible", false)
        compare(backend.status, "Профиль сохранён")
        compare(inPanel("profileUsername").text, "@anna_k")
        compare(inPanel("profileBio").text, "Пишу код")
        verify(Qt.colorEqual(inPanel("profileAvatar").color, "#D45D79"))

        // A second save in a row with the same status still closes.
        openEditor()
        compare(editor().usernameField.text, "anna_k")
        compare(editor().selectedAccent, "#D45D79")
        mouseClick(inEditor("profileSave"))
        tryCompare(editor(), "visible", false)

        // Too long a name for the account row is refused, not shown and lost at restart.
        openEditor()
        editor().nameField.text = "Я".repeat(60)
        mouseClick(inEditor("profileSave"))
        verify(editor().opened)
        compare(inEditor("profileError").text, "Имя должно содержать от 1 до 80 символов")
        compare(backend.display_name, "Анна")
        keyClick(Qt.Key_Escape)
        tryCompare(editor(), "visible", false)

        const restarted = createTemporaryObject(backendComponent, testCase)
        compare(restarted.profile_username, "anna_k")
        compare(restarted.profile_bio, "Пишу код")
        compare(restarted.profile_accent, "#D45D79")
        compare(restarted.display_name, "Анна")
        backend.update_profile("Анна", "", "", "💬", "#4DA3FF")
    }

    function test_preferences_reach_the_store() {
        stage.popup.panel.currentPage = "notifications"
        const row = inPanel("previewsSwitch")
        compare(row.checked, true, "a flag never stored reads as on")
        mouseClick(findChild(row, "settingSwitchRow"))
        compare(backend.notification_previews, false)
        compare(row.checked, false)
        stage.popup.panel.currentPage = "chats"
        mouseClick(inPanel("theme_light"))
        compare(backend.theme, "light")
        verify(inPanel("theme_light").checked)
        verify(!inPanel("theme_system").checked)
        mouseClick(inPanel("language_en"))
        compare(backend.language, "en")
        compare(inPanel("language_ru").text, "Russian")
        const restarted = createTemporaryObject(backendComponent, testCase)
        compare(restarted.notification_previews, false)
        compare(restarted.theme, "light")
        compare(restarted.language, "en")
        backend.update_preference("notification_previews", true)
        backend.update_theme("system")
        backend.update_language("ru")
    }
}

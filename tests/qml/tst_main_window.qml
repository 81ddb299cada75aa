import QtQuick
import QtQuick.Controls
import QtTest
import Quoralin.Orvik

TestCase {
    id: testCase
    name: "MainWindow"

    property var window: null
    QtObject { id: appearance; property bool dark: false }

    function init() {
        const component = Qt.createComponent("qrc:/qt/qml/Quoralin/Orvik/qml/Main.qml")
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(null, { visible: false, appearance: appearance })
        verify(window !== null)
        window.chatBackend.language = "ru"
        window.chatBackend.theme = "dark"
    }

    function cleanup() {
        window.destroy()
        window = null
        wait(0)
        appearance.dark = false
    }

    function named(name) { return findChild(window.contentItem, name) }

    function test_window_frame() {
        compare(window.title, "Quoralin")
        compare(window.minimumWidth, 780)
        compare(window.minimumHeight, 520)
        verify(window.chatBackend !== null)
        compare(typeof window.chatBackend.activate, "function")
    }

    function test_tr_data() {
        return [ { tag: "en", lang: "en", out: "english" }, { tag: "ru", lang: "ru", out: "русский" },
                 { tag: "EN", lang: "EN", out: "русский" }, { tag: "empty", lang: "", out: "русский" } ]
    }

    function test_tr(data) {
        window.chatBackend.language = data.lang
        compare(window.tr("русский", "english"), data.out)
    }

    function test_formatting() {
        const durations = [[0, "00:00"], [65, "01:05"], [3600, "60:00"], [6000, "100:00"]]
        for (const d of durations) compare(window.formatDuration(d[0]), d[1])
        const recordings = [[0, "00:00.0"], [950, "00:00.9"], [1000, "00:01"], [61500, "01:01"], [2300, "00:02"]]
        for (const r of recordings) compare(window.formatRecording(r[0]), r[1])
        compare(window.chatTitle("ЧАТ 0A1B2C3D"), "Без названия")
        window.chatBackend.language = "en"
        compare(window.chatTitle("Chat 0a1b2c3d"), "Unnamed chat")
        compare(window.chatTitle(undefined), "")
        compare(window.createChatLabel, "Create chat")
    }

    function test_layout_flags() {
        window.width = 1039
        verify(window.compactLayout)
        compare(window.contentGutter, 12)
        window.width = 1040
        verify(!window.compactLayout)
        compare(window.contentGutter, 20)
    }

    function test_layers_follow_activation() {
        failOnWarning(/./)
        const backend = window.chatBackend
        backend.activated = false
        backend.call_active = true
        verify(named("activationMain").visible)
        // Nothing of the chat window is made before activation.
        verify(named("railLogo") === null, "no rail before activation")
        // The call layer is made only when a call first shows.
        verify(named("callControls") === null, "no call layer before activation")
        verify(named("splitView") === null, "no chat layout before activation")
        verify(window.sidebar === null && window.conversationPane === null && window.messages === null)

        backend.activated = true
        const rail = named("railLogo").parent.parent.parent
        compare(rail, window.navigationRail)
        verify(rail.visible)
        verify(!named("activationMain").visible)
        verify(named("callControls").visible)
        window.width = 1023
        compare(rail.width, 68)
        window.width = 1024
        compare(rail.width, 76)
        compare(named("splitView").anchors.leftMargin, 76)
        verify(window.messages !== null)
        // The pane made late still gets the window's popups.
        const pane = window.conversationPane
        for (const name of ["chatMenu", "attachmentSaver", "deleteMessagePopup", "editMessagePopup", "editMessageInput"])
            verify(pane[name] !== null && pane[name] !== undefined, name)
        compare(pane.voicePlayer, window.voicePlayer)
        backend.call_active = false
        backend.incoming_call = false
        verify(named("callControls") !== null && !named("callControls").visible, "kept once made")
        backend.activated = false
        verify(named("activationMain").visible)
        verify(!rail.visible)
        verify(named("splitView") !== null, "the chat layout is kept once made")
    }

    function test_sidebar_widths_data() {
        return [ { tag: "780", w: 780, preferred: 320, max: 327.6 }, { tag: "904", w: 904, preferred: 320, max: 379.68 },
                 { tag: "1023", w: 1023, preferred: 320, max: 380 }, { tag: "1024", w: 1024, preferred: 356, max: 380 } ]
    }

    function test_sidebar_widths(data) {
        window.chatBackend.activated = true
        window.width = data.w
        const sidebar = named("sidebar")
        compare(sidebar.SplitView.preferredWidth, data.preferred)
        compare(sidebar.SplitView.minimumWidth, 226)
        fuzzyCompare(sidebar.SplitView.maximumWidth, data.max, 0.001)
    }

    function test_chat_creation_results() {
        const backend = window.chatBackend
        window.showNewChat = true
        window.chatCreationSubmitted = true
        backend.chat_creation_error = "first"
        backend.chat_creation_state = "failed"
        compare(window.chatCreationError, "first")
        verify(!window.chatCreationSubmitted)
        backend.chat_creation_state = "validating"
        window.chatCreationSubmitted = true
        backend.chat_creation_error = "second"
        backend.chat_creation_state = "failed"
        compare(window.chatCreationError, "second")
        verify(window.showNewChat)

        // A result nobody asked for is ignored.
        backend.chat_creation_state = "succeeded"
        verify(window.showNewChat)
        window.chatCreationSubmitted = true
        backend.chat_creation_state = "validating"
        backend.chat_creation_state = "succeeded"
        verify(!window.showNewChat)
        compare(window.chatCreationError, "")
    }

    function test_theme_choice_data() {
        return [
            { tag: "dark", theme: "dark", system: false, dark: true },
            { tag: "light", theme: "light", system: true, dark: false },
            { tag: "system dark", theme: "system", system: true, dark: true },
            { tag: "system light", theme: "system", system: false, dark: false },
            { tag: "unknown", theme: "Dark", system: true, dark: false },
        ]
    }

    function test_theme_choice(data) {
        appearance.dark = data.system
        window.chatBackend.theme = data.theme
        compare(window.darkTheme, data.dark)
        compare(Theme.dark, data.dark)
        verify(Qt.colorEqual(window.surface0, data.dark ? "#0E1621" : "#DCE6EE"))
        compare(window.headerIcon("more"), data.dark ? window.pulseIconRoot + "more.svg" : window.iconRoot + "more-light.svg")
    }

    // The theme is the reader's before any layer is made: a field made at start-up stands in
    // its colours at once instead of fading over from the other theme, which kept the window
    // drawing after its first frame.
    function test_layers_are_made_in_the_readers_theme_data() {
        return [ { tag: "system light", system: false }, { tag: "system dark", system: true } ]
    }

    function test_layers_are_made_in_the_readers_theme(data) {
        window.destroy()
        window = null
        wait(0)
        appearance.dark = data.system
        Theme.dark = !data.system
        const component = Qt.createComponent("qrc:/qt/qml/Quoralin/Orvik/qml/Main.qml")
        window = component.createObject(null, { visible: false, appearance: appearance })
        compare(window.chatBackend.theme, "system")
        compare(Theme.dark, data.system)
        const field = findChild(window.activationScreen, "displayName")
        verify(field !== null)
        verify(Qt.colorEqual(field.background.border.color, Theme.line), String(field.background.border.color))
        verify(Qt.colorEqual(field.background.color, Theme.surface1))
    }

    Component { id: pasteTarget; TextEdit {} }

    function test_copy_text_reaches_clipboard() {
        window.copyText("4f1c-peer")
        compare(named("clipboardHelper").text, "")
        const target = createTemporaryObject(pasteTarget, testCase)
        target.paste()
        compare(target.text, "4f1c-peer")
    }

    // Every icon the views name is in the resources and loads.
    Component { id: imageComponent; Image { sourceSize: Qt.size(24, 24) } }
    Component { id: plainImageComponent; Image {} }

    function test_every_icon_loads() {
        const themed = ["search", "phone", "more", "close", "back", "attach", "user", "bell", "lock", "chat",
                        "storage", "devices", "info"]
        const required = []
        for (const name of themed) required.push(Theme.pulseIconRoot + name + ".svg", Theme.iconRoot + name + "-light.svg")
        for (const name of ["logo", "settings", "compose", "play", "pause", "file-white"])
            required.push(Theme.pulseIconRoot + name + ".svg")
        for (const name of ["x", "close-primary", "mic-primary", "send", "check-single-white", "shield-check", "mic",
                            "volume-x", "phone"])
            required.push(Theme.iconRoot + name + ".svg")
        const urls = required
        urls.push("qrc:/qt/qml/Quoralin/Orvik/qml/assets/generated/app-icon-256.png")
        for (const url of urls) {
            const image = createTemporaryObject(imageComponent, testCase, { source: url })
            tryCompare(image, "status", Image.Ready, 2000, url)
            verify(image.implicitWidth > 0, url)
        }
        const appIcon = createTemporaryObject(plainImageComponent, testCase,
            { source: "qrc:/qt/qml/Quoralin/Orvik/qml/assets/generated/app-icon-256.png" })
        tryCompare(appIcon, "status", Image.Ready)
        compare(appIcon.implicitWidth, 256)
    }
}

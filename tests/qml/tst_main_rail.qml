import QtQuick
import QtTest
import Quoralin.Orvik
import Quoralin.Testing

TestCase {
    id: testCase
    name: "NavigationRail"
    width: 200
    height: 600
    visible: true
    when: windowShown

    Component { id: fakeComponent; FakeChatBackend { activated: true } }
    Component { id: hostComponent; WindowHostStub {} }
    Component {
        id: railComponent
        Item {
            anchors.fill: parent
            property alias rail: rail
            property var backend
            property var host
            property var log: []
            property var list: QtObject { function forceActiveFocus() { log.push("list") } }
            property var panel: QtObject { property string currentPage: "devices" }
            property var popup: QtObject {
                function open() { log.push("open:" + panel.currentPage) }
                function close() { log.push("close") }
            }
            NavigationRail {
                id: rail
                backend: parent.backend
                host: parent.host
                conversationList: parent.list
                settingsPanel: parent.panel
                settingsPopup: parent.popup
            }
        }
    }

    property var backend
    property var host
    property var stage

    function init() {
        backend = createTemporaryObject(fakeComponent, testCase)
        host = createTemporaryObject(hostComponent, testCase)
        stage = createTemporaryObject(railComponent, testCase, { backend: backend, host: host })
        waitForRendering(stage)
    }

    function cleanup() {
        stage.destroy()
        wait(0)
    }

    function button(name) { return findChild(stage.rail, name) }

    function test_width_follows_window() {
        host.width = 1023
        compare(stage.rail.width, 68)
        host.width = 1024
        compare(stage.rail.width, 76)
        backend.activated = false
        verify(!stage.rail.visible)
    }

    function test_sections() {
        host.contactsOnly = true
        mouseClick(button("rail_chats"))
        compare(host.contactsOnly, false)
        compare(stage.log, ["close", "list"])
        verify(Qt.colorEqual(button("rail_chats").background.color, "#405260"))

        mouseClick(button("rail_contacts"))
        compare(host.contactsOnly, true)
        verify(Qt.colorEqual(button("rail_chats").background.color, "transparent"))
        compare(button("rail_contacts").Accessible.name, "Контакты")

        // The notes chat: opened among the chats, not the contacts.
        stage.log = []
        mouseClick(button("rail_notes"))
        compare(backend.countOf("open_saved_messages"), 1)
        compare(host.contactsOnly, false)
        compare(stage.log, ["close", "list"])
        compare(button("rail_notes").Accessible.name, "Избранное")
        host.contactsOnly = true

        stage.log = []
        mouseClick(button("railLogo"))
        compare(host.contactsOnly, false)
        compare(stage.log, ["list"])

        stage.log = []
        mouseClick(button("rail_settings"))
        compare(stage.log, ["open:overview"])
        mouseClick(button("railProfile"))
        compare(stage.log, ["open:overview", "open:profile"])
        backend.language = "en"
        compare(button("rail_settings").Accessible.name, "Settings")
        compare(button("railProfile").Accessible.name, "My profile")
        compare(button("rail_notes").Accessible.name, "Saved messages")
    }

    function test_profile_initials_data() {
        return [
            { tag: "empty", name: "", initials: "ME" },
            { tag: "cyrillic", name: "мария", initials: "МА" },
            { tag: "one", name: "z", initials: "Z" },
            { tag: "astral", name: "\uD83D\uDE00x", initials: "\uD83D\uDE00" },
        ]
    }

    function test_profile_initials(data) {
        backend.display_name = data.name
        backend.profile_accent = "#aa3355"
        const avatar = button("railProfile").contentItem
        compare(avatar.initials, data.initials)
        verify(Qt.colorEqual(avatar.avatarColor, "#aa3355"))
        compare(avatar.width, 38)
    }
}

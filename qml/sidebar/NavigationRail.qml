import QtQuick
import QtQuick.Controls
import Quoralin.Orvik

// The dark strip on the left: logo, chats, contacts, the notes chat, settings and the profile
// avatar.
// `host` is the window (contactsOnly); settings and the list are handed in by it.
Rectangle {
    id: rail
    required property ChatBackend backend
    required property var host
    property var conversationList: null
    property var settingsPopup: null
    property var settingsPanel: null

    function tr(russian, english) { return WindowText.pick(backend.language, russian, english) }

    anchors.left: parent ? parent.left : undefined
    anchors.top: parent ? parent.top : undefined
    anchors.bottom: parent ? parent.bottom : undefined
    width: host.width < 1024 ? 68 : 76
    color: "#263746"
    visible: backend.activated === true

    readonly property var entries: [
        { name: tr("Чаты", "Chats"), icon: "chat.svg", action: "chats" },
        { name: tr("Контакты", "Contacts"), icon: "user.svg", action: "contacts" },
        { name: tr("Избранное", "Saved messages"), icon: "bookmark.svg", action: "notes" },
        { name: tr("Настройки", "Settings"), icon: "settings.svg", action: "settings" },
    ]

    function focusList() {
        if (conversationList) conversationList.forceActiveFocus()
    }

    function openSettings(page) {
        if (settingsPanel) settingsPanel.currentPage = page
        if (settingsPopup) settingsPopup.open()
    }

    function activate(action) {
        if (action === "settings") {
            openSettings("overview")
            return
        }
        host.contactsOnly = action === "contacts"
        if (settingsPopup) settingsPopup.close()
        // The notes chat opens (made on first use) and shows among the chats.
        if (action === "notes") backend.open_saved_messages()
        focusList()
    }

    function isCurrent(action) {
        return (action === "contacts" && host.contactsOnly) || (action === "chats" && !host.contactsOnly)
    }

    Column {
        anchors.top: parent.top
        anchors.topMargin: 14
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 6

        Rectangle {
            width: 48
            height: 48
            radius: 15
            color: Theme.accent

            Button {
                id: logoButton
                objectName: "railLogo"
                anchors.fill: parent
                flat: true
                display: AbstractButton.IconOnly
                icon.source: Theme.pulseIconRoot + "logo.svg"
                icon.color: "white"
                icon.width: 25
                icon.height: 25
                Accessible.name: rail.tr("Сообщения", "Messages")
                background: Rectangle {
                    color: "transparent"
                    radius: 15
                    border.width: logoButton.visualFocus ? 2 : 0
                    border.color: "white"
                }
                onClicked: {
                    rail.host.contactsOnly = false
                    rail.focusList()
                }
            }
        }

        Item { width: 1; height: 4 }

        Repeater {
            model: rail.entries
            delegate: Button {
                id: railButton
                required property var modelData
                objectName: "rail_" + modelData.action
                width: 48
                height: 48
                display: AbstractButton.IconOnly
                icon.source: Theme.pulseIconRoot + modelData.icon
                icon.color: "#B8C7D4"
                icon.width: 22
                icon.height: 22
                Accessible.name: modelData.name
                ToolTip.visible: hovered || visualFocus
                ToolTip.text: modelData.name
                background: Rectangle {
                    radius: 12
                    color: railButton.down ? "#45647A"
                         : (railButton.hovered || rail.isCurrent(railButton.modelData.action)) ? "#405260" : "transparent"
                    border.width: railButton.visualFocus ? 2 : 0
                    border.color: "white"
                }
                onClicked: rail.activate(modelData.action)
            }
        }
    }

    Button {
        id: profileButton
        objectName: "railProfile"
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 14
        anchors.horizontalCenter: parent.horizontalCenter
        width: 48
        height: 48
        padding: 5
        horizontalPadding: 5
        verticalPadding: 5
        Accessible.name: rail.tr("Мой профиль", "My profile")
        background: Rectangle {
            radius: 12
            color: profileButton.hovered ? "#405260" : "transparent"
            border.width: profileButton.visualFocus ? 2 : 0
            border.color: "white"
        }
        contentItem: InitialAvatar {
            initials: WindowText.initials(rail.backend.display_name, "ME")
            avatarColor: rail.backend.profile_accent !== "" ? rail.backend.profile_accent : "#31546d"
        }
        onClicked: rail.openSettings("profile")
    }
}

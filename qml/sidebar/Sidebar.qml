import QtQuick
import QtQuick.Controls
import Quoralin.Orvik

// Header with the mode title and the new-chat button, the conversation search and the list.
// `host` is the window: contactsOnly, showNewChat, newChatIsGroup, chatTitle.
Rectangle {
    id: sidebar
    required property ChatBackend backend
    required property var host
    property var timeline: null

    property alias searchInput: searchInput
    property alias conversationList: conversationList

    function tr(russian, english) { return WindowText.pick(backend.language, russian, english) }

    color: Theme.surface1

    Item {
        id: header
        width: parent.width
        height: 66

        Text {
            x: 14
            anchors.verticalCenter: parent.verticalCenter
            text: sidebar.host.contactsOnly ? sidebar.tr("Контакты", "Contacts") : sidebar.tr("Сообщения", "Messages")
            color: Theme.textPrimary
            font.family: Typography.family
            font.pixelSize: 22
            font.weight: Font.DemiBold
        }

        Button {
            id: newChatButton
            objectName: "newChatButton"
            anchors.right: parent.right
            anchors.rightMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            width: 44
            height: 44
            display: AbstractButton.IconOnly
            icon.source: Theme.pulseIconRoot + "compose.svg"
            icon.color: Theme.textSecondary
            icon.width: 22
            icon.height: 22
            Accessible.name: sidebar.tr("Создать новый чат", "Create new chat")
            ToolTip.visible: hovered || visualFocus
            ToolTip.text: Accessible.name
            background: Rectangle {
                radius: 22
                color: newChatButton.hovered ? Theme.surface2 : "transparent"
                border.width: newChatButton.visualFocus ? 2 : 0
                border.color: Theme.accent
            }
            onClicked: {
                sidebar.host.newChatIsGroup = false
                sidebar.host.showNewChat = true
            }
        }
    }

    Rectangle {
        id: searchBox
        anchors.top: header.bottom
        x: 14
        width: parent.width - 28
        height: 42
        radius: 12
        color: Theme.surface2
        border.width: 1
        border.color: searchInput.activeFocus ? Theme.accent : "transparent"

        Image {
            x: 14
            anchors.verticalCenter: parent.verticalCenter
            width: 18
            height: 18
            sourceSize.width: 18
            sourceSize.height: 18
            source: Theme.pulseIconRoot + "search.svg"
        }

        TextInput {
            id: searchInput
            objectName: "searchInput"
            x: 42
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 82
            color: Theme.textPrimary
            selectionColor: Theme.accent
            font.family: Typography.family
            font.pixelSize: 16
            clip: true
            activeFocusOnTab: true
            Accessible.role: Accessible.EditableText
            Accessible.name: sidebar.tr("Поиск", "Search")
            onTextChanged: sidebar.backend.search_conversations(text)

            Text {
                anchors.fill: parent
                verticalAlignment: Text.AlignVCenter
                visible: searchInput.text === "" && !searchInput.activeFocus
                text: sidebar.tr("Поиск", "Search")
                color: Theme.textSecondary
                font: searchInput.font
            }
        }

        Button {
            id: clearButton
            objectName: "clearSearch"
            anchors.right: parent.right
            anchors.rightMargin: 3
            anchors.verticalCenter: parent.verticalCenter
            width: 36
            height: 36
            visible: searchInput.text !== ""
            display: AbstractButton.IconOnly
            icon.source: Theme.pulseIconRoot + "close.svg"
            icon.color: Theme.textSecondary
            Accessible.name: sidebar.tr("Очистить поиск", "Clear search")
            background: Rectangle {
                radius: 18
                color: clearButton.hovered ? Theme.surface1 : "transparent"
            }
            onClicked: {
                searchInput.clear()
                searchInput.forceActiveFocus()
            }
        }
    }

    ConversationList {
        id: conversationList
        anchors.top: searchBox.bottom
        anchors.topMargin: 15
        anchors.left: parent.left
        anchors.leftMargin: 6
        anchors.right: parent.right
        anchors.rightMargin: 6
        anchors.bottom: parent.bottom
        backend: sidebar.backend
        host: sidebar.host
        timeline: sidebar.timeline
        searchText: searchInput.text
    }
}

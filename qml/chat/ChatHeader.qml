// The selected conversation's avatar, title and presence, with the search, call and menu
// buttons. A view over the backend; it writes only the search toggle and the call clock.
import QtQuick
import Quoralin.Orvik

Rectangle {
    id: header

    required property ChatBackend backend
    // The window: compactLayout, showMessageSearch, callSeconds, chatTitle.
    required property var host
    // The search bar's field, focused when the toggle opens the bar.
    property var searchInput: null
    // The conversation list's search: with it, no chat shown means none matches.
    property string listQuery: ""

    signal menuRequested()

    readonly property bool conversationsExist: backend.conversation_count > 0
    readonly property bool callEnabled: conversationsExist && backend.e2ee_ready
    // Calls reach the one peer of a direct chat; a running call can always be ended.
    readonly property bool callOffered: backend.call_active || backend.selected_kind === "direct"
    readonly property bool compact: host.compactLayout === true
    readonly property bool noneSelected: backend.selected_title === ""
    readonly property bool noneMatches: noneSelected && listQuery.trim() !== ""
    readonly property string titleText: {
        const shown = host.chatTitle(backend.selected_title)
        return shown !== "" ? shown
             : noneMatches ? tr("Нет чатов по запросу", "No chat matches the search")
             : tr("Создайте первый чат", "Create your first chat")
    }
    readonly property string presenceText: !noneSelected ? backend.shown_text(backend.peer_presence, backend.language)
                                         : noneMatches ? tr("Измените или очистите поиск", "Change or clear the search")
                                         : tr("Нажмите на карандаш над списком чатов", "Press the pencil above the chat list")
    readonly property alias actions: headerActions

    function tr(russian, english) { return WindowText.pick(backend.language, russian, english) }

    function toggleSearch() {
        host.showMessageSearch = !host.showMessageSearch
        if (host.showMessageSearch) {
            if (searchInput)
                searchInput.forceActiveFocus()
        } else {
            if (searchInput)
                searchInput.text = ""
            backend.clear_message_search()
        }
    }

    function callAction() {
        if (!backend.call_active)
            host.callSeconds = 0
        backend.toggle_call()
    }

    implicitHeight: 64
    color: Theme.surface1
    border.width: 1
    border.color: Theme.line

    InitialAvatar {
        x: 14
        anchors.verticalCenter: parent.verticalCenter
        width: 38
        height: 38
        objectName: "headerAvatar"
        // With no chat the avatar shows the pencil the hint names.
        initials: header.noneSelected ? "" : WindowText.initials(header.host.chatTitle(header.backend.selected_title), "CH")
        avatarColor: Theme.avatarColor(header.backend.selected_conversation_id)
        labelSize: 14

        Image {
            objectName: "headerAvatarPencil"
            anchors.centerIn: parent
            width: 20
            height: 20
            sourceSize.width: 20
            sourceSize.height: 20
            visible: header.noneSelected
            source: Theme.pulseIconRoot + "compose.svg"
        }
    }

    Text {
        objectName: "headerTitle"
        x: 62
        y: 10
        width: Math.max(40, headerActions.x - 74)
        text: header.titleText
        textFormat: Text.PlainText
        color: Theme.textPrimary
        font.family: Typography.family
        font.pixelSize: 16
        font.weight: Font.DemiBold
        elide: Text.ElideRight
    }

    Row {
        x: 62
        y: 33
        spacing: 8

        Rectangle {
            objectName: "presenceDot"
            anchors.verticalCenter: parent.verticalCenter
            width: 7
            height: 7
            radius: 4
            color: header.backend.peer_online ? "#4fd39b" : "#687b89"
        }
        Text {
            objectName: "headerPresence"
            width: Math.max(40, headerActions.x - 82)
            text: header.presenceText
            textFormat: Text.PlainText
            color: Theme.textSecondary
            font.family: Typography.family
            font.pixelSize: 12
            elide: Text.ElideRight
        }
    }

    component HeaderButton: Rectangle {
        id: button
        property alias area: mouse
        property alias accessibleName: mouse.accessibleName
        property url icon
        property bool active: false
        signal activated()

        width: 44
        height: 44
        radius: 12
        color: active ? "#783840" : (mouse.enabled && mouse.containsMouse ? Theme.surface3 : "transparent")
        border.width: active ? 1 : 0
        border.color: active ? "#ba626c" : "transparent"

        Image {
            anchors.centerIn: parent
            width: Theme.headerIconSize
            height: Theme.headerIconSize
            sourceSize.width: Theme.headerIconSize
            sourceSize.height: Theme.headerIconSize
            source: button.icon
        }
        AccessibleMouseArea {
            id: mouse
            anchors.fill: parent
            hoverEnabled: true
            accessibleName: ""
            cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
            onActivated: button.activated()
        }
    }

    Row {
        id: headerActions
        anchors.right: parent.right
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4

        HeaderButton {
            id: searchButton
            visible: !header.compact
            icon: Theme.headerIcon("search")
            accessibleName: header.tr("Найти сообщения", "Search messages")
            area.objectName: "headerSearchMouse"
            area.enabled: header.conversationsExist
            onActivated: header.toggleSearch()
        }
        HeaderButton {
            visible: header.callOffered
            icon: header.backend.call_active ? Theme.iconRoot + "close-primary.svg" : Theme.headerIcon("phone")
            active: header.backend.call_active
            accessibleName: header.backend.call_active ? header.tr("Завершить звонок", "End call")
                                                       : header.tr("Аудиозвонок", "Audio call")
            area.objectName: "callMouse"
            area.enabled: header.callEnabled
            onActivated: header.callAction()
        }
        HeaderButton {
            icon: Theme.headerIcon("more")
            accessibleName: header.tr("Меню чата", "Chat menu")
            area.objectName: "menuMouse"
            onActivated: header.menuRequested()
        }
    }
}

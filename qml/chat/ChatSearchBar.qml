// The in-chat search bar: every change of the query goes to the backend at once, which
// filters its message list; the timeline follows through its usual update.
import QtQuick
import QtQuick.Layouts
import Quoralin.Orvik

Rectangle {
    id: bar
    objectName: "chatSearchBar"

    required property ChatBackend backend
    // The window: showMessageSearch, messageSearchFuzzy, contentGutter.
    required property var host

    readonly property alias input: messageSearchInput
    readonly property int gutter: host.contentGutter === undefined ? 20 : host.contentGutter

    function tr(russian, english) { return WindowText.pick(backend.language, russian, english) }

    function closeSearch() {
        messageSearchInput.text = ""
        host.showMessageSearch = false
        backend.clear_message_search()
    }

    function toggleMode() {
        host.messageSearchFuzzy = !host.messageSearchFuzzy
        backend.search_messages(messageSearchInput.text, host.messageSearchFuzzy)
    }

    // While a query is in force a line under the field says what it covers.
    readonly property bool scopeShown: backend.message_search_active === true

    Layout.fillWidth: true
    Layout.preferredHeight: host.showMessageSearch ? (scopeShown ? 74 : 56) : 0
    Behavior on Layout.preferredHeight {
        NumberAnimation { duration: bar.backend.reduced_motion ? 0 : 150; easing.type: Easing.OutCubic }
    }
    // A layout gives no height to a hidden item, so showing starts with the flag.
    visible: host.showMessageSearch || height > 0
    color: Theme.surface1
    clip: true

    Rectangle {
        id: frame
        x: bar.gutter
        width: searchMode.x - 10 - x
        height: 38
        y: 9
        radius: 9
        color: messageSearchInput.activeFocus ? Theme.surface1 : Theme.surface2
        border.color: messageSearchInput.activeFocus ? Theme.accent : Theme.line

        Image {
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            width: 19
            height: 19
            sourceSize.width: 19
            sourceSize.height: 19
            source: Theme.headerIcon("search")
        }

        TextInput {
            id: messageSearchInput
            objectName: "messageSearchInput"
            x: 38
            width: parent.width - 38 - 12
            anchors.verticalCenter: parent.verticalCenter
            color: Theme.textPrimary
            selectionColor: Theme.accent
            font.family: Typography.family
            font.pixelSize: 13
            clip: true
            onTextChanged: bar.backend.search_messages(text, bar.host.messageSearchFuzzy)
            Keys.onEscapePressed: bar.closeSearch()

            Text {
                anchors.fill: parent
                verticalAlignment: Text.AlignVCenter
                visible: messageSearchInput.text.length === 0
                text: bar.tr("Поиск в сообщениях", "Search messages")
                color: Theme.textSecondary
                font: messageSearchInput.font
            }
        }
    }

    Text {
        objectName: "messageSearchScope"
        x: frame.x + 12
        y: frame.y + frame.height + 4
        width: bar.width - x - bar.gutter
        visible: bar.scopeShown
        text: bar.tr("Поиск только по загруженным сообщениям чата", "Searching only the loaded messages of this chat")
        color: Theme.textSecondary
        font.family: Typography.family
        font.pixelSize: 11
        elide: Text.ElideRight
    }

    Rectangle {
        id: searchMode
        objectName: "searchMode"
        width: 104
        height: 34
        radius: 8
        x: closeMessageSearch.x - 8 - width
        anchors.verticalCenter: frame.verticalCenter
        color: bar.host.messageSearchFuzzy ? Theme.accentDark : "transparent"
        border.color: bar.host.messageSearchFuzzy ? Theme.accent : Theme.line

        Text {
            anchors.centerIn: parent
            text: bar.host.messageSearchFuzzy ? bar.tr("Похожие", "Similar") : bar.tr("Точно", "Exact")
            color: Theme.textPrimary
            font.family: Typography.family
            font.pixelSize: 11
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: bar.toggleMode()
        }
    }

    Rectangle {
        id: closeMessageSearch
        width: 34
        height: 34
        radius: 8
        x: bar.width - bar.gutter - width
        anchors.verticalCenter: frame.verticalCenter
        color: closeMouse.containsMouse ? Theme.surface3 : "transparent"

        Image {
            anchors.centerIn: parent
            width: Theme.headerIconSize
            height: Theme.headerIconSize
            sourceSize.width: Theme.headerIconSize
            sourceSize.height: Theme.headerIconSize
            source: Theme.headerIcon("close")
        }
        AccessibleMouseArea {
            id: closeMouse
            objectName: "closeMessageSearch"
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            accessibleName: bar.tr("Закрыть поиск", "Close search")
            onActivated: bar.closeSearch()
        }
    }
}

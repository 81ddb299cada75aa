import QtQuick
import QtQuick.Controls
import Quoralin.Orvik

Item {
    id: row
    required property int index
    required property var view
    required property ChatBackend backend
    required property var host

    function tr(russian, english) { return WindowText.pick(backend.language, russian, english) }

    readonly property int modelRevision: backend.conversation_revision
    // Each binding below compares the revision rather than only naming it: a compiled binding
    // drops a read whose value goes unused, and would then not follow the revision.
    readonly property string title: modelRevision >= 0 ? backend.shown_text(WindowText.chatTitle(backend.conversation_title_at(index), backend.language), backend.language) : ""
    readonly property string preview: modelRevision >= 0 ? backend.shown_text(backend.conversation_preview_at(index), backend.language) : ""
    readonly property string conversationId: modelRevision >= 0 ? backend.conversation_id_at(index) : ""
    readonly property int unreadCount: modelRevision >= 0 ? backend.conversation_unread_at(index) : 0
    readonly property string rowTime: modelRevision >= 0 ? backend.conversation_time_at(index) : ""
    readonly property string unreadPhrase: unreadCount > 0
        ? unreadCount + tr(" непрочитанных сообщений", " unread messages")
        : tr("Нет непрочитанных сообщений", "No unread messages")
    readonly property string initials: WindowText.initials(title, "CH")
    readonly property bool selected: backend.selected_conversation_id === conversationId
    readonly property bool hasPeer: modelRevision >= 0 ? !host.contactsOnly || backend.conversation_peer_id_at(index) !== "" : false

    width: ListView.view ? ListView.view.width : 0
    height: hasPeer ? 72 : 0
    visible: height > 0
    scale: Theme.reducedMotion ? 1 : (hoverArea.pressed ? 0.985 : 1)
    Behavior on scale { NumberAnimation { duration: Theme.motion.hover; easing.type: Theme.motion.enterEasing } }

    Accessible.role: Accessible.ListItem
    Accessible.name: [title, preview, rowTime].join(", ")
    Accessible.description: unreadPhrase

    Rectangle {
        id: background
        anchors.fill: parent
        radius: 10
        color: row.selected ? Theme.accent : (hoverArea.containsMouse ? Theme.surface2 : "transparent")
        border.width: hoverArea.activeFocus ? 2 : 0
        border.color: Theme.accent
        Behavior on color { ColorAnimation { duration: Theme.motion.hover } }
    }

    InitialAvatar {
        x: 10
        anchors.verticalCenter: parent.verticalCenter
        initials: row.initials
        labelSize: 14
        avatarColor: Theme.avatarColor(row.conversationId)
    }

    Text {
        objectName: "rowTitle"
        x: 67
        y: 11
        width: row.width - 125
        text: row.title
        textFormat: Text.PlainText
        elide: Text.ElideRight
        color: row.selected ? "#FFFFFF" : Theme.textPrimary
        font.family: Typography.family
        font.pixelSize: 16
        font.weight: Font.DemiBold
    }

    Rectangle {
        id: badge
        objectName: "unreadBadge"
        anchors.right: parent.right
        anchors.rightMargin: 11
        y: 39
        readonly property bool shown: row.unreadCount > 0
        visible: shown
        height: 22
        width: Math.max(22, unreadLabel.implicitWidth + 12)
        radius: 11
        color: row.selected ? "#FFFFFF" : Theme.accent
        // A count that arrives on a row already made pops the badge in; one the row is made
        // with is no news, and a read chat's badge goes at once: a hidden badge shrinking
        // would keep the window drawing for nothing.
        property bool made: false
        Component.onCompleted: made = true
        onShownChanged: {
            if (shown && made && !Theme.reducedMotion)
                popIn.restart()
            else
                popIn.complete()
        }
        NumberAnimation {
            id: popIn
            objectName: "badgePopIn"
            target: badge
            property: "scale"
            from: 0.88
            to: 1
            duration: Theme.motion.badge
            easing.type: Theme.motion.enterEasing
        }

        Text {
            id: unreadLabel
            objectName: "unreadLabel"
            anchors.centerIn: parent
            text: row.unreadCount > 99 ? "99+" : String(row.unreadCount)
            color: row.selected ? Theme.accent : Theme.accentForeground
            font.pixelSize: 12
            font.weight: Font.DemiBold
        }
    }

    Text {
        objectName: "rowPreview"
        x: 67
        y: 35
        width: row.width - 105
        // One line: a multi-line message shows its lines run together, cut at the right.
        text: row.preview.replace(/\s*[\r\n\u2028\u2029]+\s*/g, " ")
        textFormat: Text.PlainText
        maximumLineCount: 1
        wrapMode: Text.NoWrap
        elide: Text.ElideRight
        color: row.selected ? "#EAF4FE" : Theme.textSecondary
        font.family: Typography.family
        font.pixelSize: 14
    }

    Text {
        objectName: "rowTime"
        anchors.right: parent.right
        anchors.rightMargin: 11
        y: 12
        text: row.rowTime
        textFormat: Text.PlainText
        color: row.selected ? "#EAF4FE" : Theme.textSecondary
        font.family: Typography.family
        font.pixelSize: 12
    }

    AccessibleMouseArea {
        id: hoverArea
        objectName: "rowMouse"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        accessibleName: [row.title, row.preview, row.rowTime, row.unreadPhrase].join(", ")
        ToolTip.visible: containsMouse
        ToolTip.delay: 700
        ToolTip.text: row.title + "\n" + row.preview
        onActivated: row.view.activateConversation(row.index)
    }
}

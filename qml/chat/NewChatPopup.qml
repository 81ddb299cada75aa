import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quoralin.Orvik

// Creating a direct chat by device ID, or a group from the contacts of direct chats.
// The window calls open() (direct) or openGroupCreation(); the popup shows while the
// device is activated.
Item {
    id: host

    required property var backend

    property bool showNewChat: false
    property bool newChatIsGroup: false
    property int groupCreationStep: 0
    property bool chatCreationSubmitted: false
    property string chatCreationError: ""
    readonly property int groupContactLimit: 63
    property int groupSelectionRevision: 0
    property string groupSearchQuery: ""
    readonly property string createChatLabel: tr("Создать чат", "Create chat")
    readonly property string creatingChatLabel: tr("Создание…", "Creating…")
    readonly property bool groupStepZero: newChatIsGroup && groupCreationStep === 0

    readonly property alias newChatPopup: newChatPopup
    readonly property alias newChatCard: newChatCard
    readonly property alias newChatScroll: newChatScroll
    readonly property alias newChatForm: newChatForm
    readonly property Item contactTitle: newChatForm.contactTitle
    readonly property Item peerDeviceId: newChatForm.peerDeviceId
    readonly property Item createChatButton: newChatForm.createChatButton
    readonly property Item picker: newChatForm.picker

    property ListModel groupContactsModel: ListModel {}

    function tr(russian, english) {
        return WindowText.pick(backend.language, russian, english)
    }

    function open() {
        newChatIsGroup = false
        showNewChat = true
    }

    function openGroupCreation() {
        newChatIsGroup = true
        prepareGroupContacts()
        showNewChat = true
    }

    function prepareGroupContacts() {
        groupContactsModel.clear()
        const taken = {}
        for (let i = 0; i < backend.conversation_count; ++i) {
            const peerId = backend.conversation_peer_id_at(i)
            if (peerId === "" || taken[peerId]) continue
            taken[peerId] = true
            groupContactsModel.append({ title: backend.conversation_title_at(i),
                                        subtitle: backend.conversation_preview_at(i),
                                        peerId: peerId, selected: false })
        }
        groupCreationStep = 0
        picker.groupSearchField.clear()
        groupSearchQuery = ""
        ++groupSelectionRevision
    }

    function groupContactMatches(title, subtitle) {
        return groupSearchQuery === "" || title.toLowerCase().indexOf(groupSearchQuery) >= 0
               || subtitle.toLowerCase().indexOf(groupSearchQuery) >= 0
    }

    function matchingGroupIndices() {
        const rows = []
        for (let i = 0; i < groupContactsModel.count; ++i) {
            const row = groupContactsModel.get(i)
            if (groupContactMatches(row.title, row.subtitle)) rows.push(i)
        }
        return rows
    }

    function matchingGroupCount() { return matchingGroupIndices().length }

    function selectedGroupCount() {
        let n = 0
        for (let i = 0; i < groupContactsModel.count; ++i)
            if (groupContactsModel.get(i).selected) ++n
        return n
    }

    function toggleGroupContact(index) {
        if (index < 0 || index >= groupContactsModel.count) return false
        const selected = groupContactsModel.get(index).selected
        if (!selected && selectedGroupCount() >= groupContactLimit) return false
        groupContactsModel.setProperty(index, "selected", !selected)
        ++groupSelectionRevision
        return true
    }

    function selectedRows(role) {
        const values = []
        for (let i = 0; i < groupContactsModel.count; ++i) {
            const row = groupContactsModel.get(i)
            if (row.selected) values.push(row[role])
        }
        return values
    }

    function selectedGroupIds() { return selectedRows("peerId").join(",") }
    function selectedGroupNames() { return selectedRows("title").join(" · ") }

    function submit() {
        chatCreationError = ""
        chatCreationSubmitted = true
        if (newChatIsGroup) backend.create_group(selectedGroupIds(), contactTitle.text)
        else backend.create_direct(peerDeviceId.text, contactTitle.text)
    }

    function syncPopup() {
        const wanted = backend.activated && showNewChat
        if (wanted && !newChatPopup.visible) newChatPopup.open()
        else if (!wanted && newChatPopup.visible) newChatPopup.close()
    }

    onShowNewChatChanged: {
        chatCreationSubmitted = false
        chatCreationError = ""
        syncPopup()
    }
    onNewChatIsGroupChanged: {
        chatCreationSubmitted = false
        chatCreationError = ""
    }

    Connections {
        target: host.backend
        function onActivatedChanged() { host.syncPopup() }
        function onIncoming_callChanged() { if (host.backend.incoming_call) host.showNewChat = false }
        function onCall_activeChanged() { if (host.backend.call_active) host.showNewChat = false }
        // Outcomes of a request the popup no longer waits for are ignored.
        function onChat_creation_stateChanged() {
            if (!host.chatCreationSubmitted) return
            const state = host.backend.chat_creation_state
            if (state === "succeeded") {
                host.chatCreationSubmitted = false
                host.showNewChat = false
            } else if (state === "failed") {
                host.chatCreationError = host.backend.chat_creation_error
                host.chatCreationSubmitted = false
            }
        }
    }

    Connections {
        target: host.Window.window
        ignoreUnknownSignals: true
        function onActiveFocusItemChanged() { Qt.callLater(newChatScroll.revealFocusedControl) }
    }

    Component.onCompleted: syncPopup()

    Popup {
        id: newChatPopup
        objectName: "newChatPopup"
        property var previousFocusItem: null

        parent: Overlay.overlay
        x: 0
        y: 0
        width: parent ? parent.width : 0
        height: parent ? parent.height : 0
        padding: 0
        modal: true
        dim: false
        focus: true
        closePolicy: Popup.CloseOnEscape
        background: Rectangle { color: "#b80a0f16" }

        onAboutToShow: previousFocusItem = host.Window.window ? host.Window.window.activeFocusItem : null
        onOpened: {
            if (host.groupStepZero) picker.groupSearchField.forceActiveFocus()
            else contactTitle.forceActiveFocus()
        }
        onClosed: {
            host.showNewChat = false
            const previous = previousFocusItem
            if (previous && previous.visible && previous.enabled) previous.forceActiveFocus()
            previousFocusItem = null
        }

        contentItem: Item {
            MouseArea {
                anchors.fill: parent
                onClicked: host.showNewChat = false
            }

            Rectangle {
                id: newChatCard
                objectName: "newChatCard"
                anchors.centerIn: parent
                width: Math.min(parent.width - 40, host.newChatIsGroup ? 500 : 460)
                height: host.groupStepZero ? Math.min(parent.height - 40, 680)
                        : Math.min(parent.height - 40, newChatForm.implicitHeight + (host.newChatIsGroup ? 44 : 68))
                radius: 22
                color: Theme.surface1
                border.color: Theme.line
                opacity: host.showNewChat ? 1 : 0
                scale: host.backend.reduced_motion || host.showNewChat ? 1 : 0.96
                Behavior on scale {
                    enabled: !host.backend.reduced_motion
                    NumberAnimation { duration: Theme.motion.dialog; easing.type: Theme.motion.enterEasing }
                }

                // Clicks on the card never reach the backdrop.
                MouseArea { anchors.fill: parent }

                Flickable {
                    id: newChatScroll
                    objectName: "newChatScroll"
                    anchors.fill: parent
                    anchors.margins: host.newChatIsGroup ? 22 : 34
                    clip: true
                    contentWidth: width
                    contentHeight: newChatForm.height
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: ScrollBar {}

                    onHeightChanged: Qt.callLater(revealFocusedControl)
                    onContentHeightChanged: Qt.callLater(revealFocusedControl)

                    function revealFocusedControl() {
                        if (!newChatPopup.opened) return
                        const focused = host.Window.window ? host.Window.window.activeFocusItem : null
                        let item = focused
                        while (item && item !== newChatForm) item = item.parent
                        if (!focused || !item) return
                        const top = focused.mapToItem(newChatScroll, 0, 0).y
                        const bottom = top + focused.height
                        let target = contentY
                        if (top < 0) target += top
                        else if (bottom > height) target += bottom - height
                        contentY = Math.max(0, Math.min(target, Math.max(0, contentHeight - height)))
                    }

                    NewChatForm {
                        id: newChatForm
                        host: host
                        width: newChatScroll.width
                        height: host.groupStepZero ? Math.max(implicitHeight, newChatScroll.height) : implicitHeight
                    }
                }
            }
        }
    }
}

import QtQuick
import Quoralin.Orvik

// Creating a direct chat by device ID, or a group from the contacts of direct chats.
// The window calls open() (direct) or openGroupCreation(); the popup shows while the
// device is activated.
Item {
    id: host

    required property ChatBackend backend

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

    // The popup is made by its file the first time it opens, and kept; null until then.
    readonly property var newChatPopup: dialogLoader.item
    readonly property Item newChatCard: newChatPopup ? newChatPopup.card : null
    readonly property Item newChatScroll: newChatPopup ? newChatPopup.scroll : null
    readonly property Item newChatForm: newChatPopup ? newChatPopup.form : null
    readonly property Item contactTitle: newChatForm ? newChatForm.contactTitle : null
    readonly property Item peerDeviceId: newChatForm ? newChatForm.peerDeviceId : null
    readonly property Item createChatButton: newChatForm ? newChatForm.createChatButton : null
    readonly property Item picker: newChatForm ? newChatForm.picker : null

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
        if (picker) picker.groupSearchField.clear()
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
        if (wanted && !(newChatPopup && newChatPopup.visible)) {
            if (!dialogLoader.item) dialogLoader.setSource(Qt.resolvedUrl("NewChatDialog.qml"), { host: host })
            dialogLoader.item.open()
        } else if (!wanted && newChatPopup && newChatPopup.visible) {
            newChatPopup.close()
        }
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

    Component.onCompleted: syncPopup()

    Loader { id: dialogLoader }
}

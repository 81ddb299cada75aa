import QtQuick
import QtQuick.Controls
import Quoralin.Orvik

// Index-based listView of the backend's conversations; rows read their values through the
// accessors and again at every revision.
ListView {
    id: listView
    objectName: "conversationList"
    required property ChatBackend backend
    required property var host
    property var timeline: null
    property string searchText: ""
    property bool tailReadQueued: false

    function tr(russian, english) { return WindowText.pick(backend.language, russian, english) }

    model: backend.conversation_count
    spacing: 0
    clip: true
    currentIndex: 0
    // No highlight is drawn: the view's own invisible one would otherwise chase the current
    // row through every layout of the start-up, and the window would draw until it caught up.
    highlightFollowsCurrentItem: false
    keyNavigationWraps: false
    activeFocusOnTab: false

    function timelineCall(name) {
        if (timeline && typeof timeline[name] === "function") timeline[name]()
    }

    function queueTailRead() {
        if (tailReadQueued) return
        tailReadQueued = true
        Qt.callLater(function () {
            listView.tailReadQueued = false
            listView.timelineCall("markTailRead")
        })
    }

    function activateConversation(i) {
        if (backend.selected_conversation_id === backend.conversation_id_at(i)) {
            if (timeline) timeline.followTail = true
            timelineCall("positionViewAtEnd")
            timelineCall("savePosition")
            queueTailRead()
            return
        }
        timelineCall("savePosition")
        listView.currentIndex = i
        backend.select_conversation(i)
        timelineCall("restorePosition")
    }

    delegate: ConversationRow {
        view: listView
        backend: listView.backend
        host: listView.host
    }

    Text {
        objectName: "emptyMessage"
        parent: listView
        anchors.centerIn: parent
        width: listView.width - 32
        visible: listView.contentHeight <= 0
        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
        horizontalAlignment: Text.AlignHCenter
        color: Theme.textSecondary
        font.pixelSize: 16
        text: listView.searchText !== "" ? listView.tr("Ничего не найдено. Измените запрос.", "No results. Try another search.")
            : listView.host.contactsOnly ? listView.tr("Здесь появятся ваши личные чаты. Создайте новый чат кнопкой сверху.",
                                               "Your direct chats will appear here. Start one using the button above.")
            : listView.tr("Пока нет сообщений. Начните новый чат.", "No messages yet. Start a new chat.")
    }
}

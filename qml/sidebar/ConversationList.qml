import QtQuick
import QtQuick.Controls
import Quoralin.Orvik

// Index-based list of the backend's conversations; rows read their values through the
// accessors and again at every revision.
ListView {
    id: list
    required property var backend
    required property var host
    property var timeline: null
    property string searchText: ""
    property bool tailReadQueued: false

    function tr(russian, english) { return WindowText.pick(backend.language, russian, english) }

    model: backend.conversation_count
    spacing: 0
    clip: true
    currentIndex: 0
    keyNavigationWraps: false
    activeFocusOnTab: false

    function timelineCall(name) {
        if (timeline && typeof timeline[name] === "function") timeline[name]()
    }

    function queueTailRead() {
        if (tailReadQueued) return
        tailReadQueued = true
        Qt.callLater(function () {
            list.tailReadQueued = false
            list.timelineCall("markTailRead")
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
        list.currentIndex = i
        backend.select_conversation(i)
        timelineCall("restorePosition")
    }

    delegate: ConversationRow {
        list: list
        backend: list.backend
        host: list.host
    }

    Text {
        objectName: "emptyMessage"
        parent: list
        anchors.centerIn: parent
        width: list.width - 32
        visible: list.contentHeight <= 0
        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
        horizontalAlignment: Text.AlignHCenter
        color: Theme.textSecondary
        font.pixelSize: 16
        text: list.searchText !== "" ? list.tr("Ничего не найдено. Измените запрос.", "No results. Try another search.")
            : list.host.contactsOnly ? list.tr("Здесь появятся ваши личные чаты. Создайте новый чат кнопкой сверху.",
                                               "Your direct chats will appear here. Start one using the button above.")
            : list.tr("Пока нет сообщений. Начните новый чат.", "No messages yet. Start a new chat.")
    }
}

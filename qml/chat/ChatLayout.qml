import QtQuick
import QtQuick.Controls
import Quoralin.Orvik

// The chat list beside the open conversation. The window makes it by its file once the device
// is activated, so a start on the activation screen never loads the chat types at all.
SplitView {
    id: splitView
    objectName: "splitView"

    // The window, its rail and its popups.
    required property Main window
    // Null for a moment when both are asked for while the window is still being made.
    required property Item rail
    // Named apart: in the pane's own bindings its properties of the same names would shadow them.
    required property var windowChatMenu
    required property var windowAttachmentSaver
    required property var windowDeletePopup
    required property var windowEditPopup

    readonly property Item sidebarView: chatSidebar
    readonly property Item conversationView: chatPane

    anchors.fill: parent
    anchors.leftMargin: rail && rail.visible ? rail.width : 0
    orientation: Qt.Horizontal
    handle: Rectangle {
        implicitWidth: 1
        color: SplitHandle.pressed ? Theme.accent : (SplitHandle.hovered ? "#36536b" : Theme.line)
        Behavior on color { ColorAnimation { duration: 100 } }
    }

    Sidebar {
        id: chatSidebar
        objectName: "sidebar"
        backend: splitView.window.chatBackend
        host: splitView.window
        timeline: splitView.window.messages
        SplitView.preferredWidth: splitView.window.width < 1024 ? 320 : splitView.window.sidebarWidth
        SplitView.minimumWidth: 226
        SplitView.maximumWidth: Math.min(380, splitView.window.width * 0.42)
    }

    ConversationPane {
        id: chatPane
        SplitView.fillWidth: true
        backend: splitView.window.chatBackend
        host: splitView.window
        chatMenu: splitView.windowChatMenu
        attachmentSaver: splitView.windowAttachmentSaver
        deleteMessagePopup: splitView.windowDeletePopup
        voicePlayer: splitView.window.voicePlayer
        editMessagePopup: splitView.windowEditPopup
        editMessageInput: splitView.windowEditPopup.input
        listQuery: chatSidebar.searchInput.text
    }
}

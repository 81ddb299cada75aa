import QtQuick
import QtQuick.Controls
import Quoralin.Orvik

// The new-chat popup itself: the card and the form over a dark backdrop. NewChatPopup makes
// it the first time it opens and keeps its state; `host` is that NewChatPopup.
Popup {
    id: newChatPopup
    objectName: "newChatPopup"
    // The NewChatPopup that keeps the state and opens this.
    required property Item host
    readonly property Item card: newChatCard
    readonly property Item scroll: newChatScroll
    readonly property Item form: newChatForm
    property var previousFocusItem: null

    Connections {
        target: newChatPopup.host.Window.window
        ignoreUnknownSignals: true
        function onActiveFocusItemChanged() { Qt.callLater(newChatScroll.revealFocusedControl) }
    }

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
        if (host.groupStepZero) newChatForm.picker.groupSearchField.forceActiveFocus()
        else newChatForm.contactTitle.forceActiveFocus()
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
            onClicked: newChatPopup.host.showNewChat = false
        }

        Rectangle {
            id: newChatCard
            objectName: "newChatCard"
            anchors.centerIn: parent
            width: Math.min(parent.width - 40, newChatPopup.host.newChatIsGroup ? 500 : 460)
            height: newChatPopup.host.groupStepZero ? Math.min(parent.height - 40, 680)
                    : Math.min(parent.height - 40, newChatForm.implicitHeight + (host.newChatIsGroup ? 44 : 68))
            radius: 22
            color: Theme.surface1
            border.color: Theme.line
            opacity: newChatPopup.host.showNewChat ? 1 : 0
            scale: newChatPopup.host.backend.reduced_motion || newChatPopup.host.showNewChat ? 1 : 0.96
            Behavior on scale {
                enabled: !newChatPopup.host.backend.reduced_motion
                NumberAnimation { duration: Theme.motion.dialog; easing.type: Theme.motion.enterEasing }
            }

            // Clicks on the card never reach the backdrop.
            MouseArea { anchors.fill: parent }

            Flickable {
                id: newChatScroll
                objectName: "newChatScroll"
                anchors.fill: parent
                anchors.margins: newChatPopup.host.newChatIsGroup ? 22 : 34
                clip: true
                contentWidth: width
                contentHeight: newChatForm.height
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}

                onHeightChanged: Qt.callLater(revealFocusedControl)
                onContentHeightChanged: Qt.callLater(revealFocusedControl)

                function revealFocusedControl() {
                    if (!newChatPopup.opened) return
                    const focused = newChatPopup.host.Window.window ? newChatPopup.host.Window.window.activeFocusItem : null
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
                    host: newChatPopup.host
                    width: newChatScroll.width
                    height: host.groupStepZero ? Math.max(implicitHeight, newChatScroll.height) : implicitHeight
                }
            }
        }
    }
}

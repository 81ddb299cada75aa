import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quoralin.Orvik

// The strip under the timeline: attach button, message text (with the reply bar above it)
// and the send/microphone button; a recording row takes the text's place while recording.
Rectangle {
    id: strip

    required property ChatBackend backend
    // The timeline (followTail, positionViewAtEnd, markTailRead); may be null.
    property var timeline: null
    property int contentGutter: Window.window && Window.window.width < 1040 ? 12 : 20

    property string replyEventId: ""
    property string replyPreview: ""
    readonly property bool replyPending: replyEventId !== ""
    readonly property bool recording: backend.recording

    readonly property alias composer: composer
    readonly property alias composerSurface: composerSurface
    // The file picker is made the first time the paperclip is used; null until then.
    readonly property var attachmentPicker: pickerLoader.item
    function ensureAttachmentPicker() {
        if (!pickerLoader.item)
            pickerLoader.setSource(Qt.resolvedUrl("../popups/AttachmentPickDialog.qml"), { composer: strip })
        return pickerLoader.item
    }
    readonly property alias voiceButton: voiceButton
    readonly property alias drafts: drafts
    readonly property alias attachMouse: attachMouse

    function tr(russian, english) {
        return WindowText.pick(backend.language, russian, english)
    }

    readonly property bool textPresent: composer.text.trim() !== ""
    // A chat to write to: with none in the list (a list search that matches nothing, so none
    // is selected) the strip shows as unusable.
    readonly property bool usable: backend.conversation_count > 0

    // A reply picked on a message row or in its action menu.
    function requestReply(eventId, preview) {
        replyEventId = eventId
        replyPreview = preview
        composer.forceActiveFocus()
    }

    function cancelReply() {
        replyEventId = ""
        replyPreview = ""
    }

    // A message or reply the backend took.
    signal messageSent()

    function sendComposerMessage() {
        const text = composer.text.trim()
        if (text === "") return
        const sent = replyEventId !== "" ? backend.send_reply(replyEventId, text) : backend.send_message(text)
        if (!sent) return
        backend.play_ui_sound("message_out")
        if (timeline) {
            timeline.followTail = true
            const view = timeline
            Qt.callLater(function () {
                view.positionViewAtEnd()
                view.markTailRead()
            })
        }
        composer.clear()
        cancelReply()
        messageSent()
    }

    function persistDraft() { drafts.persistDraft() }
    function stopDraftSave() { drafts.draftSaveTimer.stop() }
    function syncConversationDraft() { drafts.syncConversationDraft() }

    onReplyEventIdChanged: drafts.edited()

    DraftKeeper {
        id: drafts
        backend: strip.backend
        field: composer
        host: strip
        tr: strip.tr
    }

    Connections {
        target: strip.backend
        function onSelected_conversation_idChanged() { drafts.syncConversationDraft() }
    }

    Connections {
        target: strip.Window.window
        ignoreUnknownSignals: true
        function onClosing(close) { drafts.flush() }
    }

    Component.onCompleted: drafts.syncConversationDraft()

    readonly property real viewportHeight: Math.min(composer.implicitHeight, 120)
    readonly property real surfaceHeight: Math.max(replyPending ? 74 : 48,
                                                   viewportHeight + 16 + (replyPending ? 28 : 0))

    Layout.fillWidth: true
    Layout.preferredHeight: implicitHeight
    implicitHeight: surfaceHeight + 24 + (tooLongNotice.visible ? tooLongNotice.height : 0)
    color: Theme.surface0
    border.color: "transparent"

    Text {
        id: tooLongNotice
        objectName: "draftTooLongNotice"
        visible: drafts.draftTooLong
        x: composerSurface.x + 16
        width: composerSurface.width - 32
        y: 4
        text: strip.tr("Черновик слишком длинный, чтобы сохранить его: после перезапуска он пропадёт.",
                       "The draft is too long to keep: it will be lost when the app restarts.")
        textFormat: Text.PlainText
        color: Theme.danger
        font.family: Typography.family
        font.pixelSize: 12
        wrapMode: Text.Wrap
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }

    Rectangle {
        id: composerSurface
        objectName: "composerSurface"
        readonly property real sideMargin: Math.max(strip.contentGutter, (strip.width - 820) / 2)
        x: sideMargin
        width: strip.width - 2 * sideMargin
        height: strip.surfaceHeight
        y: strip.height - 12 - height
        radius: 16
        color: Theme.surface1
        border.width: 1
        border.color: Theme.line
        opacity: strip.usable ? 1 : 0.45
        Behavior on border.color { ColorAnimation { duration: Theme.motion.hover } }

        // A press on the unusable strip takes the keyboard from wherever it was (the list
        // search above all), so what is typed next lands nowhere instead of elsewhere.
        MouseArea {
            objectName: "composerBlocker"
            anchors.fill: parent
            z: 50
            // A recording under way keeps its own controls (Cancel above all).
            enabled: !strip.usable && !strip.recording
            visible: enabled
            onPressed: strip.forceActiveFocus()
        }

        Rectangle {
            id: attachButton
            objectName: "attachButton"
            visible: !strip.recording
            x: 6
            width: 40
            height: 40
            radius: 20
            anchors.verticalCenter: parent.verticalCenter
            anchors.verticalCenterOffset: strip.replyPending ? 11 : 0
            color: attachMouse.containsMouse || attachMouse.activeFocus ? Theme.surface3 : "transparent"
            border.width: attachMouse.activeFocus ? 2 : 0
            border.color: Theme.accent

            Image {
                anchors.centerIn: parent
                visible: !strip.backend.busy
                width: Theme.composerIconSize
                height: Theme.composerIconSize
                sourceSize: Qt.size(width, height)
                source: Theme.dark ? Theme.pulseIconRoot + "attach.svg" : Theme.iconRoot + "attach-light.svg"
            }

            BusyIndicator {
                anchors.centerIn: parent
                width: 25
                height: 25
                running: strip.backend.busy
                visible: running
            }

            AccessibleMouseArea {
                id: attachMouse
                objectName: "attachMouse"
                anchors.fill: parent
                hoverEnabled: true
                enabled: strip.backend.conversation_count > 0 && strip.backend.e2ee_ready && !strip.backend.busy
                cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                accessibleName: strip.tr("Прикрепить файл", "Attach file")
                onActivated: strip.ensureAttachmentPicker().open()
                ToolTip.visible: containsMouse
                ToolTip.delay: 450
                ToolTip.text: accessibleName
            }
        }

        ReplyBar {
            id: replyBar
            objectName: "replyBar"
            visible: strip.replyPending && !strip.recording
            x: 54
            y: 5
            width: parent.width - 108
            preview: strip.replyPreview
            emptyLabel: strip.tr("Исходное сообщение", "Original message")
            cancelLabel: strip.tr("Отменить ответ", "Cancel reply")
            onCancelRequested: strip.cancelReply()
        }

        Flickable {
            id: composerScroll
            objectName: "composerScroll"
            visible: !strip.recording
            x: 50
            width: parent.width - 50 - 54
            height: strip.viewportHeight
            anchors.verticalCenter: parent.verticalCenter
            anchors.verticalCenterOffset: strip.replyPending ? 14 : 0
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            TextArea.flickable: TextArea {
                id: composer
                objectName: "messageComposer"
                enabled: strip.usable
                readOnly: drafts.currentUnreadable
                background: null
                padding: 0
                wrapMode: TextEdit.Wrap
                color: Theme.textPrimary
                font.family: Typography.family
                font.pixelSize: 16
                placeholderText: strip.tr("Сообщение", "Message")
                placeholderTextColor: Theme.textSecondary
                selectByMouse: true
                clip: true
                Accessible.name: strip.tr("Текст сообщения", "Message text")

                onTextChanged: drafts.edited()
                onCursorPositionChanged: drafts.edited()

                Keys.onPressed: function (event) {
                    if (event.key === Qt.Key_Escape) {
                        strip.cancelReply()
                        event.accepted = true
                    } else if (event.key === Qt.Key_Return && !(event.modifiers & Qt.ShiftModifier)) {
                        event.accepted = true
                        strip.sendComposerMessage()
                    }
                }
            }
        }

        Row {
            id: recordingRow
            objectName: "recordingRow"
            visible: strip.recording
            x: 54
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10

            Rectangle {
                id: recordingDot
                width: 9
                height: 9
                radius: 5
                color: Theme.danger
                anchors.verticalCenter: parent.verticalCenter
                SequentialAnimation on opacity {
                    running: strip.recording && !strip.backend.reduced_motion
                    loops: Animation.Infinite
                    NumberAnimation { to: 0.25; duration: 520 }
                    NumberAnimation { to: 1.0; duration: 520 }
                    onRunningChanged: if (!running) recordingDot.opacity = 1
                }
            }

            Text {
                objectName: "recordingClock"
                text: WindowText.formatRecording(voiceButton.recordingElapsedMs)
                textFormat: Text.PlainText
                color: Theme.textPrimary
                font.family: Typography.family
                font.pixelSize: 14
                font.weight: Font.DemiBold
            }

            Text {
                objectName: "recordingHint"
                text: voiceButton.recordLocked ? strip.tr("Запись закреплена", "Recording locked")
                    : voiceButton.recordCancelling ? strip.tr("Отпустите для отмены", "Release to cancel")
                    : strip.tr("↑ для фиксации · ← отмена", "↑ lock · ← cancel")
                textFormat: Text.PlainText
                color: voiceButton.recordCancelling ? Theme.danger : Theme.textSecondary
                font.family: Typography.family
                font.pixelSize: 13
            }

            Text {
                id: cancelRecording
                objectName: "cancelRecording"
                visible: voiceButton.recordLocked
                width: 72
                height: 44
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                text: strip.tr("Отмена", "Cancel")
                textFormat: Text.PlainText
                color: cancelRecordingMouse.activeFocus ? Theme.accent : Theme.danger
                font.family: Typography.family
                font.pixelSize: 13
                font.weight: Font.DemiBold

                AccessibleMouseArea {
                    id: cancelRecordingMouse
                    objectName: "cancelRecordingMouse"
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    accessibleName: strip.tr("Отменить запись", "Cancel recording")
                    onActivated: {
                        voiceButton.recordLocked = false
                        strip.backend.cancel_voice_recording()
                    }
                }
            }
        }

        VoiceButton {
            id: voiceButton
            objectName: "voiceButton"
            backend: strip.backend
            hasText: strip.textPresent
            tr: strip.tr
            anchors.right: parent.right
            anchors.rightMargin: 7
            anchors.verticalCenter: parent.verticalCenter
            anchors.verticalCenterOffset: strip.replyPending ? 11 : 0
            onSendRequested: strip.sendComposerMessage()
            onReplyClearRequested: strip.cancelReply()
        }
    }

    Loader { id: pickerLoader }
}

import QtQuick
import Quoralin.Orvik

// The composer's round action button: sends the text, or records a voice note while held
// (drag up locks, drag left cancels). Space or Return start a locked recording.
Item {
    id: button

    required property ChatBackend backend
    // The composer holds text that is not only white space.
    property bool hasText: false
    property var tr: function (russian, english) { return russian }

    property int recordingElapsedMs: 0
    property bool recordLocked: false
    property bool recordCancelling: false
    property real recordPressX: 0
    property real recordPressY: 0

    readonly property real cancelDistance: 88
    readonly property real lockDistance: 72
    readonly property bool reduced: backend.reduced_motion
    // Pointer presses only; a hold in progress and the keyboard focus are not affected.
    readonly property bool inputEnabled: backend.conversation_count > 0 && backend.e2ee_ready
                                         && !backend.busy && !backend.playing_voice
    readonly property bool showSend: hasText || recordLocked
    readonly property alias actionMouse: actionMouse

    signal sendRequested()
    // A voice note carries no reply target.
    signal replyClearRequested()

    width: 40
    height: 40
    scale: !reduced && actionMouse.pressed && !recordLocked ? 1.12 : 1.0
    Behavior on scale {
        enabled: !button.reduced
        NumberAnimation { duration: 140; easing.type: Easing.OutCubic }
    }

    Timer {
        id: clock
        interval: 100
        repeat: true
        running: button.backend.recording
        onTriggered: button.recordingElapsedMs += 100
    }

    Connections {
        target: button.backend
        // A start refused or a capture that failed must not leave the next start locked.
        function onRecordingChanged() {
            if (!button.backend.recording) button.recordLocked = false
        }
    }

    function beginRecording(locked) {
        replyClearRequested()
        recordingElapsedMs = 0
        recordCancelling = false
        if (locked) recordLocked = true
        backend.start_voice_recording()
        if (locked && !backend.recording) recordLocked = false
    }

    function finishLocked() {
        recordLocked = false
        backend.finish_voice_recording()
    }

    function activateFromKeyboard() {
        if (!inputEnabled) return
        if (hasText) sendRequested()
        else if (recordLocked && backend.recording) finishLocked()
        else if (!backend.recording) beginRecording(true)
    }

    Rectangle {
        id: circle
        anchors.fill: parent
        radius: 20
        color: button.backend.recording ? Theme.danger
             : (actionMouse.containsMouse && button.inputEnabled ? Theme.accentDark : Theme.accent)
        border.width: actionMouse.activeFocus ? 2 : 0
        border.color: Theme.textPrimary
        Behavior on color { ColorAnimation { duration: Theme.motion.hover } }

        SequentialAnimation on scale {
            running: button.backend.recording && button.recordLocked && !button.reduced
            loops: Animation.Infinite
            NumberAnimation { to: 1.08; duration: 620; easing.type: Easing.InOutSine }
            NumberAnimation { to: 1.0; duration: 620; easing.type: Easing.InOutSine }
            onRunningChanged: if (!running) circle.scale = 1
        }

        Image {
            id: micActionIcon
            objectName: "micActionIcon"
            anchors.centerIn: parent
            width: Theme.composerIconSize
            height: Theme.composerIconSize
            sourceSize: Qt.size(width, height)
            source: Theme.iconRoot + "mic-primary.svg"
            readonly property bool shown: !button.showSend
            opacity: shown ? 1 : 0
            scale: shown || button.reduced ? 1 : 0.65
            rotation: shown || button.reduced ? 0 : -35
            Behavior on scale {
                enabled: !button.reduced
                NumberAnimation { duration: Theme.motion.badge; easing.type: Theme.motion.enterEasing }
            }
            Behavior on rotation {
                enabled: !button.reduced
                NumberAnimation { duration: 170; easing.type: Easing.OutCubic }
            }
        }

        Image {
            id: sendActionIcon
            objectName: "sendActionIcon"
            anchors.centerIn: parent
            width: Theme.composerIconSize
            height: Theme.composerIconSize
            sourceSize: Qt.size(width, height)
            source: Theme.iconRoot + "send.svg"
            readonly property bool shown: button.showSend
            opacity: shown ? 1 : 0
            scale: shown || button.reduced ? 1 : 0.65
            rotation: shown || button.reduced ? 0 : 35
            Behavior on scale {
                enabled: !button.reduced
                NumberAnimation { duration: Theme.motion.badge; easing.type: Theme.motion.enterEasing }
            }
            Behavior on rotation {
                enabled: !button.reduced
                NumberAnimation { duration: 170; easing.type: Easing.OutCubic }
            }
        }

        MouseArea {
            id: actionMouse
            objectName: "actionMouse"
            anchors.fill: parent
            acceptedButtons: Qt.LeftButton
            hoverEnabled: true
            preventStealing: true
            activeFocusOnTab: true
            cursorShape: button.inputEnabled ? Qt.PointingHandCursor : Qt.ArrowCursor
            Accessible.role: Accessible.Button
            Accessible.name: button.hasText ? button.tr("Отправить сообщение", "Send message")
                           : button.recordLocked ? button.tr("Отправить голосовое", "Send voice message")
                           : button.tr("Записать голосовое", "Record voice message")
            Accessible.onPressAction: button.activateFromKeyboard()

            function activateFromKeyboard() { button.activateFromKeyboard() }

            Keys.onPressed: function (event) {
                if (event.key === Qt.Key_Space || event.key === Qt.Key_Return) {
                    event.accepted = true
                    button.activateFromKeyboard()
                }
            }

            onPressed: function (mouse) {
                if (!button.inputEnabled) {
                    mouse.accepted = false
                    return
                }
                if (button.recordLocked && button.backend.recording) {
                    button.recordCancelling = false
                    button.finishLocked()
                    return
                }
                if (button.hasText) return
                button.recordPressX = mouse.x
                button.recordPressY = mouse.y
                button.beginRecording(false)
            }

            onPositionChanged: function (mouse) {
                if (!pressed || button.recordLocked || !button.backend.recording) return
                const dx = mouse.x - button.recordPressX
                const dy = mouse.y - button.recordPressY
                button.recordCancelling = dx < -button.cancelDistance
                if (dy < -button.lockDistance) {
                    button.recordLocked = true
                    button.recordCancelling = false
                }
            }

            onReleased: {
                if (!button.backend.recording || button.recordLocked) return
                if (button.recordCancelling) button.backend.cancel_voice_recording()
                else button.backend.finish_voice_recording()
                button.recordCancelling = false
            }

            onClicked: {
                if (button.hasText) button.sendRequested()
                else if (button.recordLocked && button.backend.recording) button.finishLocked()
            }

            onCanceled: {
                if (button.backend.recording && !button.recordLocked) button.backend.cancel_voice_recording()
                button.recordCancelling = false
            }
        }
    }
}

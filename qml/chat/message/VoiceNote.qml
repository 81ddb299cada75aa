import QtQuick
import QtQuick.Controls.Basic
import Quoralin.Orvik

// Voice-note controls. It plays nothing: the window's player hands down its state and the
// three requests go back up through the row.
Item {
    id: root
    implicitWidth: 350
    implicitHeight: 50

    property ChatBackend backend
    property int messageIndex: -1
    // The note's event id; "" for a note named by its index alone. A note that has one reads by
    // it, so older history paged in above, which moves the index, reads nothing again.
    property string eventId: ""
    property string contentStamp: ""
    property bool playing: false
    property real progress: 0
    property real playbackSpeed: 1.0
    property string durationLabel: ""
    property color primaryColor: "white"
    property color secondaryColor: "#A9B7CB"
    property color accentColor: "#3390EC"
    property color accentForegroundColor: "white"
    property color accentHoverColor: "#2785DA"
    property color accentSoftColor: "#203C55"
    property string iconRoot: Qt.resolvedUrl("../../assets/pulse/")
    property bool reducedMotion: false
    property string playLabel: "Play"
    property string pauseLabel: "Pause"
    property string seekLabel: "Playback position"
    property string speedLabel: "Playback speed"
    property string voiceLabel: "Voice message"
    property string transcribingLabel: "Transcribing…"
    property string speechDownloadLabel: "Downloading speech recognition…"
    property color dangerColor: "#D84A4A"

    // Why the last transcription of this note failed, from the backend, read again whenever
    // transcripts are; "" when none did.
    readonly property string transcriptFailure: {
        if (contentStamp.length < 0 || !backend || backend.transcript_revision < 0)
            return ""
        const at = sourceIndex()
        return at >= 0 ? backend.message_transcript_failure(at) : ""
    }
    // What a transcription of this note is doing now: "downloading", "recognizing" or "".
    readonly property string transcriptState: {
        if (contentStamp.length < 0 || !backend || backend.transcript_revision < 0)
            return ""
        const at = sourceIndex()
        return at >= 0 ? backend.message_transcript_state(at) : ""
    }
    function sourceIndex() {
        return eventId !== "" ? backend.message_index_of(eventId) : messageIndex
    }
    // The bars' peaks, read once per content; hidden players (every row that is no voice
    // note) read none.
    readonly property var peaks: {
        const out = []
        if (contentStamp.length < 0)
            return out
        const at = backend && visible ? sourceIndex() : -1
        for (let bar = 0; at >= 0 && bar < 32; ++bar)
            out.push(backend.message_voice_peak(at, bar))
        return out
    }
    // The height the line below the controls takes (a transcription under way, or why the last
    // one failed); the row adds it to the bubble.
    readonly property real failureHeight: progressLine.visible ? progressLine.implicitHeight
                                        : failureLine.visible ? failureLine.implicitHeight : 0

    signal playRequested()
    signal seekRequested(real fraction)
    signal speedRequested()

    readonly property string speedText: (playbackSpeed % 1 === 0 ? playbackSpeed.toFixed(0)
                                                                : playbackSpeed.toFixed(1)) + "×"

    Button {
        id: play
        objectName: "voicePlay"
        x: 0
        width: 44
        height: 44
        anchors.verticalCenter: parent.verticalCenter
        padding: 0
        hoverEnabled: true
        focusPolicy: Qt.StrongFocus
        display: AbstractButton.IconOnly
        icon.source: root.iconRoot + (root.playing ? "pause.svg" : "play.svg")
        icon.width: 22
        icon.height: 22
        icon.color: root.accentForegroundColor
        scale: pressed ? 0.94 : 1
        Behavior on scale { NumberAnimation { duration: root.reducedMotion ? 0 : 120 } }
        background: Rectangle {
            radius: 22
            color: play.hovered || play.pressed ? root.accentHoverColor : root.accentColor
            border.width: play.activeFocus ? 2 : 0
            border.color: root.primaryColor
        }
        Accessible.role: Accessible.Button
        Accessible.name: root.playing ? root.pauseLabel : root.playLabel
        onClicked: root.playRequested()
        Keys.onReturnPressed: root.playRequested()
        // Its pointer handler lets any mouse button press it: the left one only does.
        HoverHandler { cursorShape: Qt.PointingHandCursor }
        MouseArea { anchors.fill: parent; acceptedButtons: Qt.RightButton | Qt.MiddleButton }
    }

    Item {
        id: waveform
        objectName: "voiceWaveform"
        x: play.width + 10
        y: 3
        width: root.width - 108
        height: 22

        Rectangle {
            objectName: "voiceSeekFrame"
            anchors.fill: parent
            color: "transparent"
            radius: 4
            border.width: seekMouse.activeFocus ? 2 : 0
            border.color: root.primaryColor
        }

        Row {
            anchors.fill: parent
            spacing: 2
            Repeater {
                objectName: "voiceBars"
                // Hidden players (every row that is no voice note) make no bars and no reads.
                model: root.visible ? 32 : 0
                delegate: Rectangle {
                    required property int index
                    readonly property bool played: index / 31 <= root.progress
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.max(0, (waveform.width - 62) / 32)
                    height: Math.max(3, Math.min(22, 0.74 * (root.peaks[index] || 0)))
                    radius: 1
                    color: played ? root.accentColor : root.secondaryColor
                    opacity: played ? 1 : 0.48
                }
            }
        }

        MouseArea {
            id: seekMouse
            objectName: "voiceSeek"
            anchors.fill: parent
            activeFocusOnTab: true
            hoverEnabled: true
            // A sideways drag here seeks; the bubble's reply drag must not take it over.
            preventStealing: true
            cursorShape: Qt.PointingHandCursor
            Accessible.role: Accessible.Slider
            Accessible.name: root.seekLabel
            Accessible.description: Math.round(root.progress * 100) + "%"
            Accessible.onIncreaseAction: seek(root.progress + 0.05)
            Accessible.onDecreaseAction: seek(root.progress - 0.05)

            function seek(fraction) {
                root.seekRequested(Math.max(0, Math.min(1, fraction)))
            }
            function seekTo(x) { seek(x / Math.max(1, width)) }

            onPressed: mouse => seekTo(mouse.x)
            onPositionChanged: mouse => { if (pressed) seekTo(mouse.x) }
            Keys.onPressed: event => {
                if (event.key === Qt.Key_Left) seek(root.progress - 0.05)
                else if (event.key === Qt.Key_Right) seek(root.progress + 0.05)
                else if (event.key === Qt.Key_Home) seek(0)
                else if (event.key === Qt.Key_End) seek(1)
                else { event.accepted = false; return }
                event.accepted = true
            }
        }
    }

    Item {
        id: details
        x: waveform.x
        y: waveform.y + waveform.height + 2
        width: waveform.width
        height: Math.max(voiceTitle.implicitHeight, duration.implicitHeight)

        Text {
            id: voiceTitle
            objectName: "voiceLabel"
            anchors.left: parent.left
            anchors.right: duration.left
            anchors.rightMargin: 4
            text: root.voiceLabel
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: root.accentColor
            font.family: Typography.family
            font.pixelSize: 11
            font.weight: Font.DemiBold
        }
        Text {
            id: duration
            objectName: "voiceDuration"
            anchors.right: parent.right
            text: root.durationLabel
            textFormat: Text.PlainText
            color: root.secondaryColor
            font.family: Typography.family
            font.pixelSize: 11
        }
    }

    // Where the transcript will be, while it is worked out: what is being done.
    Text {
        id: progressLine
        objectName: "voiceTranscriptProgress"
        visible: text !== ""
        x: 2
        y: 49
        width: root.width - 4
        text: root.transcriptState === "downloading" ? root.speechDownloadLabel
            : root.transcriptState === "recognizing" ? root.transcribingLabel : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: root.secondaryColor
        font.family: Typography.family
        font.pixelSize: 12
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    // Where the transcript would be, below the controls: the reason, all of it, wrapped. A new
    // attempt's progress takes its place.
    Text {
        id: failureLine
        objectName: "voiceTranscriptFailure"
        visible: text !== "" && !progressLine.visible
        x: 2
        y: 49
        width: root.width - 4
        text: root.transcriptFailure
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: root.dangerColor
        font.family: Typography.family
        font.pixelSize: 12
        font.weight: Font.Medium
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Button {
        id: speed
        objectName: "voiceSpeed"
        x: root.width - width
        width: 44
        height: 44
        anchors.verticalCenter: parent.verticalCenter
        padding: 0
        hoverEnabled: true
        focusPolicy: Qt.StrongFocus
        scale: pressed ? 0.94 : 1
        Behavior on scale { NumberAnimation { duration: root.reducedMotion ? 0 : 120 } }
        background: Rectangle {
            radius: 22
            color: root.accentSoftColor
            border.width: speed.activeFocus ? 2 : 0
            border.color: root.primaryColor
        }
        contentItem: Text {
            objectName: "voiceSpeedText"
            text: root.speedText
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            color: root.accentColor
            font.family: Typography.family
            font.pixelSize: 12
            font.bold: true
        }
        Accessible.role: Accessible.Button
        Accessible.name: root.speedLabel + " " + Number(root.playbackSpeed) + "×"
        ToolTip.visible: hovered || activeFocus
        ToolTip.text: root.speedLabel
        ToolTip.delay: 0
        onClicked: root.speedRequested()
        Keys.onReturnPressed: root.speedRequested()
        // As the play button: the left mouse button only.
        HoverHandler { cursorShape: Qt.PointingHandCursor }
        MouseArea { anchors.fill: parent; acceptedButtons: Qt.RightButton | Qt.MiddleButton }
    }
}

import QtQuick
import Quoralin.Orvik

// The call layer: a translucent backdrop with one card. It handles no pointer input of
// its own, so presses outside the controls reach the window beneath.
Rectangle {
    id: layer
    required property ChatBackend backend
    required property var host

    function tr(russian, english) { return WindowText.pick(backend.language, russian, english) }

    readonly property bool incoming: backend.incoming_call === true
    readonly property bool shown: backend.activated === true && (backend.call_active === true || incoming)
    readonly property bool speaking: backend.call_peer_speaking === true
    // The title of the call's own conversation as the list shows it, whatever chat is open.
    readonly property string shownTitle: backend.shown_text(WindowText.chatTitle(backend.call_title, backend.language), backend.language)
    // The call's audio has been connected: from then on to the call's end the contact's voice
    // and mute state mean something.
    property bool audioUp: false
    Component.onCompleted: audioUp = backend.call_active === true && backend.call_phase === "connected"
    Connections {
        target: layer.backend
        function onCall_phaseChanged() {
            if (layer.backend.call_active === true && layer.backend.call_phase === "connected") layer.audioUp = true
        }
        function onCall_activeChanged() { layer.audioUp = layer.backend.call_active === true && layer.backend.call_phase === "connected" }
    }
    property alias controls: controlsRow
    property alias card: callCard

    visible: shown
    color: incoming ? "#f0172e32" : "#f012202e"
    Behavior on color { ColorAnimation { duration: Theme.motion.dialog } }

    Rectangle {
        id: callCard
        anchors.centerIn: parent
        width: Math.min(layer.width - 64, 520)
        height: Math.min(layer.height - 64, 640)
        radius: 28
        color: "#e6172a3a"
        border.width: 1
        border.color: layer.incoming ? "#397e70" : "#31526d"
        opacity: layer.shown ? 1 : 0
        scale: Theme.reducedMotion ? 1 : (layer.shown ? 1 : 0.92)
        Behavior on scale {
            enabled: !Theme.reducedMotion
            NumberAnimation { duration: Theme.motion.dialog; easing.type: Theme.motion.enterEasing }
        }

        // The full layout's height; a shorter card (a low window) packs the same content
        // closer, with a smaller avatar, so name, state and controls all stay in view.
        readonly property real fullHeight: 2 * 38 + badgeRow.height + 18 + 28 + 18 + 136
            + 18 + peerTitle.implicitHeight + 18 + statusLine.implicitHeight
            + (voiceLine.visible ? 18 + voiceLine.implicitHeight : 0) + 18 + callKeyNote.implicitHeight
            + 18 + 22 + 18 + controlsRow.height
        readonly property bool compact: fullHeight > height + 0.5
        readonly property int margin: compact ? 20 : 38
        readonly property int spacing: compact ? 8 : 18
        readonly property int avatarSize: compact ? 104 : 136
        // Spacing, the 22 px spacer and spacing again between the note and the controls.
        readonly property int controlsGap: compact ? 2 * spacing : spacing + 22 + spacing

        // Swallows presses, hovering and the wheel on the card, so they never reach the
        // hidden messages under it; around the card the window beneath stays reachable.
        MouseArea {
            anchors.fill: parent
            hoverEnabled: true
            acceptedButtons: Qt.AllButtons
            onWheel: function (wheel) { wheel.accepted = true }
        }

        Rectangle {
            id: pulseRing
            objectName: "pulseRing"
            // Centred on the avatar, 52 px wider than it.
            width: callCard.avatarSize + 52
            height: width
            radius: width / 2
            anchors.horizontalCenter: parent.horizontalCenter
            y: upperArea.y + avatarItem.y - upperArea.contentY + (avatarItem.height - height) / 2
            color: layer.incoming ? "#254d45" : "#233e55"
            opacity: 0.55
            SequentialAnimation on scale {
                running: !Theme.reducedMotion && (layer.incoming || layer.backend.call_phase === "dialing")
                loops: Animation.Infinite
                NumberAnimation { to: 1.12; duration: 920; easing.type: Easing.InOutSine }
                NumberAnimation { to: 1.0; duration: 920; easing.type: Easing.InOutSine }
            }
        }

        // The upper part scrolls inside the card when the card is short; the controls stay
        // pinned above the card's bottom margin and never leave it.
        Flickable {
            id: upperArea
            objectName: "callUpperArea"
            x: callCard.margin
            // The packed layout stands in the middle of the card rather than at its top.
            y: callCard.compact ? Math.max(callCard.margin, (callCard.height - height - callCard.controlsGap
                                                             - controlsRow.height) / 2)
                                : callCard.margin
            width: callCard.width - 2 * callCard.margin
            height: Math.max(0, Math.min(upperColumn.implicitHeight,
                callCard.height - 2 * callCard.margin - callCard.controlsGap - controlsRow.height))
            contentWidth: width
            contentHeight: upperColumn.implicitHeight
            clip: contentHeight > height
            interactive: contentHeight > height
            boundsBehavior: Flickable.StopAtBounds

            Column {
                id: upperColumn
                width: upperArea.width
                spacing: callCard.spacing

                Row {
                    id: badgeRow
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 8
                    Image {
                        width: 18
                        height: 18
                        sourceSize.width: 18
                        sourceSize.height: 18
                        source: Theme.iconRoot + "shield-check.svg"
                    }
                    Text {
                        objectName: "e2eeBadge"
                        anchors.verticalCenter: parent.verticalCenter
                        text: layer.tr("ЗАЩИЩЕНО E2EE", "SECURED WITH E2EE")
                        font.family: Typography.family
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        font.letterSpacing: 0.6
                        color: Theme.textSecondary
                    }
                }

                Item { width: 1; height: 28; visible: !callCard.compact }

                Item {
                    id: avatarItem
                    width: callCard.avatarSize
                    height: callCard.avatarSize
                    anchors.horizontalCenter: parent.horizontalCenter

                    Rectangle {
                        id: speakingRing
                        objectName: "speakingRing"
                        anchors.fill: parent
                        radius: width / 2
                        color: "transparent"
                        border.width: 3
                        border.color: layer.speaking ? "#6fc9a8" : "#31526d"
                        opacity: layer.speaking ? 0.75 : 0
                        ParallelAnimation {
                            running: layer.speaking && !Theme.reducedMotion
                            loops: Animation.Infinite
                            SequentialAnimation {
                                NumberAnimation { target: speakingRing; property: "scale"; from: 1; to: 1.18; duration: 620; easing.type: Easing.OutCubic }
                                NumberAnimation { target: speakingRing; property: "scale"; from: 1.18; to: 1; duration: 620; easing.type: Easing.InCubic }
                            }
                            SequentialAnimation {
                                NumberAnimation { target: speakingRing; property: "opacity"; from: 0.75; to: 0.08; duration: 620 }
                                NumberAnimation { target: speakingRing; property: "opacity"; from: 0.08; to: 0.75; duration: 620 }
                            }
                        }
                    }

                    InitialAvatar {
                        objectName: "callAvatar"
                        anchors.fill: parent
                        radius: width / 2
                        initials: WindowText.initials(layer.shownTitle, "?")
                        avatarColor: layer.speaking ? "#34745f" : "#2b5278"
                        scale: Theme.reducedMotion ? 1 : (layer.speaking ? 1.04 : 1)
                        Behavior on avatarColor { ColorAnimation { duration: Theme.motion.hover } }
                        Behavior on scale {
                            enabled: !Theme.reducedMotion
                            NumberAnimation { duration: 180; easing.type: Easing.OutCubic }
                        }
                    }
                }

                // A long name is cut with an ellipsis rather than run past the card.
                Text {
                    id: peerTitle
                    objectName: "peerTitle"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(implicitWidth, parent.width)
                    elide: Text.ElideRight
                    text: layer.shownTitle !== "" ? layer.shownTitle : layer.tr("Защищённый звонок", "Secure call")
                    textFormat: Text.PlainText
                    font.family: Typography.family
                    font.pixelSize: 28
                    font.weight: Font.DemiBold
                    color: "#ffffff"
                }

                Text {
                    id: statusLine
                    objectName: "statusLine"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(implicitWidth, parent.width)
                    elide: Text.ElideRight
                    text: layer.incoming ? layer.tr("Входящий аудиозвонок", "Incoming audio call")
                        : layer.backend.shown_text(layer.backend.call_state, layer.backend.language) + (layer.backend.call_active && layer.backend.call_phase === "connected"
                            ? " · " + WindowText.formatDuration(layer.host.callSeconds) : "")
                    textFormat: Text.PlainText
                    font.family: Typography.family
                    font.pixelSize: 14
                    color: layer.incoming ? Theme.accent : "#b8c4cf"
                }

                Text {
                    id: voiceLine
                    objectName: "voiceLine"
                    anchors.horizontalCenter: parent.horizontalCenter
                    // Whether the contact speaks means something once the audio is connected;
                    // before that only this side's own mute is told.
                    visible: layer.backend.call_active === true && (layer.backend.call_muted === true || layer.audioUp)
                    text: layer.backend.call_muted ? layer.tr("Ваш микрофон выключен", "Your microphone is muted")
                        : layer.backend.call_peer_muted ? layer.tr("Собеседник выключил микрофон", "The contact is muted")
                        : layer.speaking ? layer.tr("Собеседник говорит", "The contact is speaking")
                        : layer.tr("Собеседник не говорит", "The contact is silent")
                    color: layer.speaking ? "#6fc9a8"
                        : (layer.backend.call_muted || layer.backend.call_peer_muted) ? "#ff9aa2" : "#8e9ba8"
                    font.family: Typography.family
                    font.pixelSize: 12
                }

                Text {
                    id: callKeyNote
                    objectName: "callKeyNote"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: parent.width - 20
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    text: layer.tr("Ключ звонка создан только на ваших устройствах", "The call key exists only on your devices")
                    font.family: Typography.family
                    font.pixelSize: 12
                    color: "#6f8495"
                }
            }
        }

        CallControls {
            id: controlsRow
            objectName: "callControls"
            anchors.horizontalCenter: parent.horizontalCenter
            y: upperArea.y + upperArea.height + callCard.controlsGap
            backend: layer.backend
            host: layer.host
        }
    }
}

import QtQuick
import Quoralin.Orvik
import "message/ChatGrouping.js" as Grouping

// One timeline row: an optional date chip over one message bubble. Everything about the
// message is read from the backend in one answer; the backend's invokables do not notify, so
// the read names `contentStamp` first and runs again when the stamp changes. A row that names
// its message by `eventId` reads it again only then: older history paged in above moves the
// row's index, not what it shows. Gestures leave the row as signals only.
Item {
    id: root

    property url menuIconSource: Qt.resolvedUrl("../assets/pulse/more.svg")
    required property int index
    property int messageIndex: index
    // The message's event id; "" for a row that names its message by index alone.
    required property string eventId
    property string callSummaryState: ""
    property bool callSummaryOwn: false
    required property string contentStamp
    property ChatBackend backend
    property bool compactLayout: false
    property bool reducedMotion: false
    property color incomingColor: "#17212B"
    property color outgoingColor: "#2B5278"
    property color lineColor: "#25334A"
    property color raisedColor: "#18253A"
    property color primaryColor: "#F4F7FB"
    property color secondaryColor: "#A9B7CB"
    property color outgoingMetadataColor: "#BED4E8"
    property color accentForegroundColor: "#0A1020"
    property string playLabel: "Play"
    property string pauseLabel: "Pause"
    property string seekLabel: "Playback position"
    property string speedLabel: "Playback speed"
    property color accentColor: "#3390EC"
    property color linkColor: Theme.link
    property color accentHoverColor: "#2785DA"
    property color accentSoftColor: "#203C55"
    property color successColor: "#76C7A2"
    property color errorColor: "#FF6B78"
    property string editedLabel: "edited"
    property string incomingCallLabel: "Incoming audio call"
    property string outgoingCallLabel: "Outgoing audio call"
    property string answerLabel: "Answer"
    property string waitingLabel: "Waiting for answer"
    property string acceptedLabel: "Call accepted"
    property string declinedLabel: "Call declined"
    property string endedLabel: "Call ended"
    property string missedLabel: "Missed call"
    property string unconnectedLabel: "Call did not connect"
    property string callEventLabel: "Call event"
    property string moreLabel: "Message actions"
    property string attachmentActionLabel: "Save file"
    property string voiceMessageLabel: "Voice message"
    property string transcribingLabel: "Transcribing…"
    property string speechDownloadLabel: "Downloading speech recognition…"
    property string failedLabel: "Not sent"
    property color mediaOutlineColor: "#1AFFFFFF"
    property bool voicePlaying: false
    property real voiceProgress: 0
    property real voiceSpeed: 1.0
    property string voicePlaybackFailure: ""

    signal actionsRequested(int messageIndex, string selectedText, var anchorItem)
    signal attachmentRequested(int messageIndex)
    signal voiceRequested(int messageIndex)
    signal voiceSeekRequested(int messageIndex, real fraction)
    signal voiceSpeedRequested()
    signal replyRequested(int messageIndex, string preview)
    signal replyNavigateRequested(int messageIndex)
    signal callRequested(int messageIndex)
    signal linkRequested(string link)

    property alias focusSurface: bubble

    // A row whose message the backend no longer holds (-1) reads nothing.
    function ask(name, fallback) {
        return backend && messageIndex >= 0 ? backend[name](messageIndex) : fallback
    }
    // Where the message stands now, found by its event id where the row has one, so a read
    // made through it does not depend on `messageIndex`.
    function sourceIndex() {
        return eventId !== "" ? backend.message_index_of(eventId) : messageIndex
    }
    // "Сегодня" / "Today": the backend answers in the window's language.
    // The stamp and the revisions are compared, not only named: a compiled binding drops a read
    // whose value goes unused, and would then not follow it.
    readonly property var fields: {
        if (contentStamp.length < 0 || !backend || backend.language.length < 0)
            return ({})
        const at = sourceIndex()
        return at >= 0 ? backend.message_row_fields(at) : ({})
    }

    readonly property bool own: callSummaryState !== "" ? callSummaryOwn : fields.own === true
    readonly property bool pending: fields.pending === true
    readonly property bool failed: fields.failed === true
    readonly property string sendError: fields.sendError || ""
    readonly property bool voice: fields.voice === true
    readonly property bool attachment: fields.attachment === true
    readonly property string attachmentMediaKind: fields.mediaKind || ""
    readonly property string attachmentThumbnail: fields.thumbnail || ""
    readonly property bool previewableMedia: attachmentMediaKind !== "" && attachmentThumbnail !== ""
    readonly property bool callOffer: fields.callOffer === true
    readonly property bool callEvent: fields.callEvent === true
    readonly property string contentKind: callSummaryState !== "" ? callSummaryState : fields.contentKind || ""
    readonly property bool hasReply: fields.hasReply === true
    // The quoted message lies outside this row's stamp (it may arrive with older history or be
    // edited): the excerpt is read again whenever the row moves as well.
    readonly property string replyExcerpt: contentStamp.length >= 0 && hasReply ? ask("message_reply_excerpt", "") : ""
    readonly property string dayLabel: fields.dayLabel || ""
    readonly property string sentTime: fields.sentTime || ""
    readonly property bool edited: fields.edited === true
    readonly property string transcript: {
        if (contentStamp.length < 0 || !backend || !voice || backend.transcript_revision < 0)
            return ""
        const at = sourceIndex()
        return at >= 0 ? backend.message_transcript(at) : ""
    }
    readonly property string plainText: fields.plainText || ""
    readonly property string durationText: {
        if (!voice)
            return ""
        const match = /(\d+:\d{2})$/.exec(fields.text || "")
        return match ? match[1] : ""
    }

    // The grouping records of the message and of its neighbours; null outside the list.
    readonly property var currentItem: fields.current || null
    readonly property var previousItem: fields.previous || null
    readonly property var nextItem: fields.next || null
    readonly property string groupPosition: Grouping.position(previousItem, currentItem, nextItem)
    readonly property var groupRadii: Grouping.radii(groupPosition, own)
    readonly property int beforeGap: dayLabel !== "" ? 34 : Grouping.spacingBefore(previousItem, currentItem)
    // Who wrote, above the first of an incoming group run; the backend leaves it empty elsewhere.
    readonly property string senderName: own ? "" : fields.senderName || ""
    readonly property int senderGap: senderName !== "" ? 18 : 0

    readonly property real replyDragOffset: replyDrag.active ? Math.max(0, Math.min(72, replyDrag.translation.x)) : 0

    readonly property string callTitle: {
        switch (contentKind) {
        case "call_offer": return own ? outgoingCallLabel : incomingCallLabel
        case "call_answer": return acceptedLabel
        case "call_reject": return declinedLabel
        case "call_hangup": return endedLabel
        case "call_missed": return missedLabel
        case "call_unconnected": return unconnectedLabel
        default: return callEventLabel
        }
    }

    // Which parts this row makes: only those of its own kind.
    readonly property string partKind: callEvent ? "call"
                                     : voice ? "voice"
                                     : previewableMedia ? "media"
                                     : attachment ? "file"
                                     : "text"
    readonly property Item body: bodyItem
    readonly property real bodyHeight: bodyView.height
    readonly property Item replyBox: replyLoader.item as Item
    readonly property Item transcriptItem: transcriptLoader.item as Item
    readonly property Item tile: tileLoader.item as Item
    // A voice note's line below its controls (a transcription under way, or why the last one
    // failed), with its gap; the transcript goes below it.
    readonly property real voiceFailureHeight: partKind === "voice" && tile && tile.failureHeight > 0
                                               ? tile.failureHeight + 14 : 0
    // Why the loaded note cannot be heard: it comes right after a press on the play button, so
    // it takes the strip at the bubble's foot and the note's controls stay under the pointer.
    // Beside the time when it fits there, across the strip in the time's place when only that
    // fits, and on lines of its own that the bubble grows for only when neither does.
    readonly property string voiceFailurePlace: partKind !== "voice" || voicePlaybackFailure === "" ? ""
        : playbackFailureMetrics.advanceWidth <= bubble.width - 24 - metadata.implicitWidth - 8 ? "beside"
        : playbackFailureMetrics.advanceWidth <= bubble.width - 24 ? "strip"
        : "lines"
    readonly property real voicePlaybackFailureHeight: voiceFailurePlace === "lines" && playbackFailureLoader.item
                                                       ? playbackFailureLoader.item.implicitHeight + 6 : 0

    function selectionForActions() {
        const source = voice ? transcriptItem : body
        return source ? source.selectedText : ""
    }
    function isActionsKey(event) {
        return event.key === Qt.Key_Menu
            || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))
    }
    // The menu opens at "⋯", wherever it was asked for: under a tall bubble it would cover the
    // next message.
    function requestActions(selected) {
        actionsRequested(messageIndex, selected, actionButton)
    }

    width: ListView.view ? ListView.view.width : 640
    height: beforeGap + senderGap + bubble.height + 2

    TextMetrics {
        id: playbackFailureMetrics
        text: root.voicePlaybackFailure
        font.family: Typography.family
        font.pixelSize: 12
        font.weight: Font.Medium
    }
    TextMetrics {
        id: bodyMetrics
        font.family: Typography.family
        font.pixelSize: Typography.bodySize
        // Only a text row is sized by its text.
        text: root.partKind === "text" ? root.plainText : ""
    }

    Rectangle {
        id: dateChip
        objectName: "dateChip"
        visible: root.dayLabel !== ""
        z: 10
        anchors.horizontalCenter: parent.horizontalCenter
        y: 2
        height: 24
        width: dateText.implicitWidth + 16
        radius: 12
        color: root.raisedColor
        border.width: 1
        border.color: root.lineColor

        Text {
            id: dateText
            anchors.centerIn: parent
            text: root.dayLabel
            textFormat: Text.PlainText
            color: root.secondaryColor
            font.family: Typography.family
            font.pixelSize: 11
            font.weight: Font.DemiBold
        }
    }

    Text {
        objectName: "senderName"
        visible: root.senderName !== ""
        x: bubble.x + 12
        y: root.beforeGap
        width: Math.max(0, bubble.cap - 12)
        text: root.senderName
        textFormat: Text.PlainText
        color: root.accentColor
        font.family: Typography.family
        font.pixelSize: 12
        font.weight: Font.DemiBold
        elide: Text.ElideRight
    }

    Item {
        id: bubble
        objectName: "messageBubble"

        // The wider of the plain text and what the body really shows unwrapped: escaped markup,
        // headings and code are wider than their plain text, and sizing by the plain text alone
        // wraps them mid-word in a bubble that had room. Every row keeps its body and reads this
        // even while the body is hidden: the text item works its implicit width out on the first
        // read, and a first read made after the row was built (a file row turning into text)
        // would re-enter this binding.
        readonly property real textAdvance: Math.max(bodyMetrics.advanceWidth, bodyItem.implicitWidth)
        readonly property real cap: Math.min(560, root.width * (root.compactLayout ? 0.82 : 0.72))
        readonly property bool inlineMetadata: !root.callEvent && !root.voice && !root.attachment
                                               && !root.hasReply && root.plainText.indexOf("\n") < 0
                                               && textAdvance + metadata.implicitWidth + 40 <= cap
        readonly property real textDesired: Math.max(Math.ceil(textAdvance) + 32,
                                                     metadata.implicitWidth + 24,
                                                     root.replyBox ? root.replyBox.textImplicitWidth + 42 : 0)
                                            + (inlineMetadata ? metadata.implicitWidth + 8 : 0)
        readonly property bool childActionFocused: root.tile !== null && root.tile.actionFocused === true
        readonly property real radius: 16
        readonly property real topLeftRadius: root.groupRadii[0]
        readonly property real topRightRadius: root.groupRadii[1]
        readonly property real bottomLeftRadius: root.groupRadii[2]
        readonly property real bottomRightRadius: root.groupRadii[3]
        readonly property color color: root.own ? root.outgoingColor : root.incomingColor
        readonly property real borderWidth: root.failed || activeFocus || childActionFocused ? 2 : 0
        readonly property color borderColor: root.failed ? root.errorColor
                                           : borderWidth > 0 ? root.accentColor : root.lineColor

        y: root.beforeGap + root.senderGap
        x: (root.own ? root.width - width - 4 : 4) + root.replyDragOffset
        width: root.callEvent ? Math.min(cap, 260)
             : root.voice ? Math.min(cap, 360)
             : root.attachment ? Math.min(cap, 420)
             : Math.min(cap, Math.max(48, textDesired))
        height: root.callEvent ? 58
              : root.voice ? 74 + root.voiceFailureHeight + root.voicePlaybackFailureHeight
                             + (root.transcript !== "" && root.transcriptItem ? root.transcriptItem.implicitHeight + 14 : 0)
              : root.previewableMedia ? (root.tile ? root.tile.height : 0) + 28
              : root.attachment ? 82
              : inlineMetadata ? Math.max(root.bodyHeight, metadata.height) + 16
              : 8 + (root.hasReply ? 39 : 0) + root.bodyHeight + 3 + metadata.height + 6

        activeFocusOnTab: true
        Accessible.role: Accessible.ListItem
        Accessible.name: root.voice ? root.voiceMessageLabel
                       : root.attachment ? root.attachmentActionLabel
                       : root.callEvent ? (root.contentKind === "call_offer"
                                           ? (root.own ? root.outgoingCallLabel : root.incomingCallLabel)
                                           : root.contentKind === "call_missed" ? root.missedLabel
                                           : root.callEventLabel)
                       : root.plainText

        Keys.onPressed: event => {
            if (root.isActionsKey(event)) {
                root.requestActions(root.selectionForActions())
                event.accepted = true
            } else {
                event.accepted = false
            }
        }

        BubbleShape {
            anchors.fill: parent
            radii: root.groupRadii
            fillColor: bubble.color
            borderWidth: bubble.borderWidth
            borderColor: bubble.borderColor
        }

        HoverHandler { id: bubbleHover }

        // Made only while it may show, so rows that never failed carry no popup.
        Loader {
            objectName: "failureToolTip"
            active: root.failed && bubbleHover.hovered
            sourceComponent: PlainToolTip {
                parent: bubble
                visible: true
                delay: 350
                text: root.sendError !== "" ? root.sendError : root.failedLabel
            }
        }

        // Beside the body, a row makes only the parts of its own kind: the reply excerpt for
        // text, one tile for a voice note, a file, a preview or a call.
        Loader {
            id: replyLoader
            active: root.partKind === "text" && root.hasReply
            sourceComponent: ReplyExcerpt {
                objectName: "replyExcerpt"
                x: 12
                y: 9
                width: bubble.width - 24
                text: root.replyExcerpt
                accentColor: root.accentColor
                secondaryColor: root.secondaryColor
                onNavigateRequested: root.replyNavigateRequested(root.messageIndex)
            }
        }

        // A table keeps its words whole: where its columns need more room than the bubble has,
        // the body scrolls sideways inside the bubble by the bar under it, and the rest of the
        // body keeps the bubble's width. The view takes no drags: they select text and start
        // replies.
        Flickable {
            id: bodyView
            objectName: "messageBodyView"
            readonly property bool overflows: contentWidth > width + 0.5
            x: 12
            y: root.hasReply ? 48 : 9
            width: bubble.width - 24 - (bubble.inlineMetadata ? metadata.implicitWidth + 8 : 0)
            height: bodyItem.implicitHeight + (overflows && overflowLoader.item ? overflowLoader.implicitHeight + 4 : 0)
            visible: root.partKind === "text"
            contentWidth: Math.max(width, Math.ceil(bodyItem.contentWidth))
            contentHeight: bodyItem.implicitHeight
            clip: overflows
            interactive: false
            boundsBehavior: Flickable.StopAtBounds

            TextEdit {
                id: bodyItem
                objectName: "messageBody"
                width: bodyView.width
                // Our own rendering of the Markdown, so rich text is wanted here.
                textFormat: TextEdit.RichText
                readonly property string html: root.partKind === "text" ? root.fields.html || "" : ""
                // Struck text is written as del, which rich text knows only by a style; code
                // lines wrap inside their box.
                text: root.partKind === "text"
                      ? "<style>del { text-decoration: line-through; } pre { white-space: pre-wrap; }</style>"
                        + Typography.messageHtml(html, root.linkColor)
                      : ""
                readOnly: true
                selectByMouse: true
                selectByKeyboard: true
                // Inside a word only where no table asks for its words whole.
                wrapMode: html.indexOf("<table>") >= 0 ? TextEdit.WordWrap : TextEdit.Wrap
                color: root.primaryColor
                selectionColor: root.accentColor
                selectedTextColor: "#FFFFFF"
                font.family: Typography.family
                font.pixelSize: Typography.bodySize
                onLinkActivated: link => root.linkRequested(link)
                Keys.onPressed: event => {
                    if (root.isActionsKey(event)) {
                        root.requestActions(bodyItem.selectedText)
                        event.accepted = true
                    } else {
                        event.accepted = false
                    }
                }
            }
        }

        // The bar, the pin and the horizontal wheel of a body wider than its bubble, made only
        // for such a body.
        Loader {
            id: overflowLoader
            active: bodyView.visible && bodyView.overflows
            sourceComponent: BodyOverflow {
                view: bodyView
                body: bodyItem
                barColor: root.secondaryColor
            }
        }

        Loader {
            id: tileLoader
            sourceComponent: root.partKind === "voice" ? voiceComponent
                           : root.partKind === "file" ? fileComponent
                           : root.partKind === "media" ? mediaComponent
                           : root.partKind === "call" ? callComponent
                           : null
        }

        Loader {
            id: transcriptLoader
            active: root.partKind === "voice"
            sourceComponent: TextEdit {
                objectName: "voiceTranscript"
                visible: root.transcript !== ""
                x: 12
                y: 54 + root.voiceFailureHeight
                width: bubble.width - 24
                text: root.transcript
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                selectByKeyboard: true
                wrapMode: TextEdit.Wrap
                color: root.primaryColor
                font.family: Typography.family
                font.pixelSize: 12
            }
        }

        Component {
            id: voiceComponent
            VoiceNote {
                x: 10
                y: 5
                width: bubble.width - 20
                backend: root.backend
                messageIndex: root.messageIndex
                eventId: root.eventId
                contentStamp: root.contentStamp
                playing: root.voicePlaying
                progress: root.voiceProgress
                playbackSpeed: root.voiceSpeed
                durationLabel: root.durationText
                primaryColor: root.primaryColor
                secondaryColor: root.secondaryColor
                accentColor: root.accentColor
                accentForegroundColor: root.accentForegroundColor
                accentHoverColor: root.accentHoverColor
                accentSoftColor: root.accentSoftColor
                reducedMotion: root.reducedMotion
                voiceLabel: root.voiceMessageLabel
                playLabel: root.playLabel
                pauseLabel: root.pauseLabel
                seekLabel: root.seekLabel
                speedLabel: root.speedLabel
                transcribingLabel: root.transcribingLabel
                speechDownloadLabel: root.speechDownloadLabel
                dangerColor: root.errorColor
                onPlayRequested: root.voiceRequested(root.messageIndex)
                onSeekRequested: fraction => root.voiceSeekRequested(root.messageIndex, fraction)
                onSpeedRequested: root.voiceSpeedRequested()
            }
        }

        Component {
            id: fileComponent
            FileAttachment {
                id: fileTile
                objectName: "fileAttachment"
                readonly property bool actionFocused: fileAction.activeFocus
                x: 10
                y: 9
                width: bubble.width - 20
                fileName: root.fields.attachmentName || ""
                fileSize: root.fields.attachmentSize || ""
                primaryColor: root.primaryColor
                secondaryColor: root.secondaryColor
                accentColor: root.accentColor

                MouseArea {
                    id: fileAction
                    objectName: "fileAction"
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    hoverEnabled: true
                    activeFocusOnTab: true
                    Accessible.role: Accessible.Button
                    Accessible.name: root.attachmentActionLabel + ": " + fileTile.fileName
                    Accessible.onPressAction: root.attachmentRequested(root.messageIndex)
                    onClicked: root.attachmentRequested(root.messageIndex)
                    Keys.onReturnPressed: root.attachmentRequested(root.messageIndex)
                    Keys.onSpacePressed: root.attachmentRequested(root.messageIndex)

                    Loader {
                        objectName: "fileNameToolTip"
                        active: fileAction.containsMouse
                        sourceComponent: PlainToolTip {
                            parent: fileAction
                            visible: true
                            delay: 350
                            text: fileTile.fileName
                        }
                    }
                }
            }
        }

        Component {
            id: mediaComponent
            MediaAttachment {
                objectName: "mediaAttachment"
                readonly property bool actionFocused: mediaAction.activeFocus
                x: 4
                y: 4
                width: bubble.width - 8
                thumbnailSource: root.attachmentThumbnail
                aspectRatio: root.fields.attachmentRatio !== undefined ? root.fields.attachmentRatio : 1.6
                mediaKind: root.attachmentMediaKind
                placeholderColor: root.raisedColor
                outlineColor: root.mediaOutlineColor

                MouseArea {
                    id: mediaAction
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    activeFocusOnTab: true
                    Accessible.role: Accessible.Button
                    Accessible.name: root.attachmentActionLabel
                    Accessible.onPressAction: root.attachmentRequested(root.messageIndex)
                    onClicked: root.attachmentRequested(root.messageIndex)
                    Keys.onReturnPressed: root.attachmentRequested(root.messageIndex)
                    Keys.onSpacePressed: root.attachmentRequested(root.messageIndex)
                }
            }
        }

        Component {
            id: callComponent
            CallEvent {
                objectName: "callEvent"
                readonly property bool actionFocused: callAction.activeFocus
                x: 10
                y: 5
                width: bubble.width - 20
                own: root.own
                title: root.callTitle
                subtitle: ""
                primaryColor: root.primaryColor
                secondaryColor: root.secondaryColor
                accentColor: root.accentColor

                // History never answers a call: the area stays disabled, so this row never
                // emits callRequested.
                MouseArea {
                    id: callAction
                    objectName: "callAction"
                    anchors.fill: parent
                    enabled: false
                    cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                    activeFocusOnTab: enabled
                    Accessible.role: Accessible.Button
                    Accessible.name: root.answerLabel
                    onClicked: root.callRequested(root.messageIndex)
                    Keys.onReturnPressed: { if (enabled) root.callRequested(root.messageIndex) }
                    Keys.onSpacePressed: { if (enabled) root.callRequested(root.messageIndex) }
                }
            }
        }

        Loader {
            id: playbackFailureLoader
            active: root.voiceFailurePlace !== ""
            x: 12
            width: bubble.width - 24 - (root.voiceFailurePlace === "beside" ? metadata.implicitWidth + 8 : 0)
            anchors.bottom: parent.bottom
            anchors.bottomMargin: root.voiceFailurePlace === "lines" ? 5 + metadata.height + 6 : 5
            sourceComponent: Text {
                objectName: "voicePlaybackFailure"
                width: playbackFailureLoader.width
                text: root.voicePlaybackFailure
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: root.errorColor
                font: playbackFailureMetrics.font
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        MessageMetadata {
            id: metadata
            // Its place goes to a red line that only fits there, until the note plays again.
            visible: root.voiceFailurePlace !== "strip"
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 5
            sentTime: root.sentTime
            edited: root.edited
            own: root.own
            pending: root.pending
            failed: root.failed
            metadataColor: root.own ? root.outgoingMetadataColor : root.secondaryColor
            successColor: root.successColor
            errorColor: root.errorColor
            editedLabel: root.editedLabel
            failedLabel: root.failedLabel
            // A revoked session sends nothing more: the queued message says so.
            waitReason: root.own && root.pending && root.backend && root.backend.session_revoked === true
                        ? WindowText.pick(root.backend.language, "сессия отозвана", "session revoked") : ""
        }

        TapHandler {
            acceptedButtons: Qt.RightButton
            onTapped: root.requestActions(root.selectionForActions())
        }

        DragHandler {
            id: replyDrag
            objectName: "replyDrag"
            target: null
            acceptedButtons: Qt.LeftButton
            xAxis.enabled: true
            yAxis.enabled: false
            property real lastTranslation: 0
            onTranslationChanged: if (active) lastTranslation = translation.x
            onActiveChanged: {
                if (active) {
                    lastTranslation = translation.x
                } else {
                    if (lastTranslation >= 56)
                        root.replyRequested(root.messageIndex, root.plainText)
                    lastTranslation = 0
                }
            }
        }
    }

    Text {
        objectName: "replyGlyph"
        text: "↩"
        visible: root.replyDragOffset > 8
        x: bubble.x - 32
        y: bubble.y + Math.max(8, bubble.height / 2 - height / 2)
        opacity: Math.min(1, root.replyDragOffset / 56)
        color: root.accentColor
        font.pixelSize: 20
        font.weight: Font.DemiBold
    }

    MessageActionButton {
        id: actionButton
        objectName: "messageActionsButton"
        z: 20
        x: root.own ? bubble.x - width - 8 : bubble.x + bubble.width + 8
        y: bubble.y + 4
        rowHovered: hover.hovered
        iconSource: root.menuIconSource
        label: root.moreLabel
        hoverColor: root.incomingColor
        restColor: root.raisedColor
        lineColor: root.lineColor
        onRequested: root.requestActions(root.selectionForActions())
    }

    HoverHandler { id: hover }
}

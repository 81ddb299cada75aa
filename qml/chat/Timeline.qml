// The message list: follows the newest message or holds the reader's place across model
// updates, keeps one saved position per conversation in the backend, pages in older
// history when the user scrolls to the top and marks the tail read.
import QtQuick
import QtQuick.Controls
import Quoralin.Orvik

ListView {
    id: messages

    required property ChatBackend backend
    // The window: compactLayout, voiceSpeed, toggleVoice, seekVoice, cycleVoiceSpeed.
    required property var host
    // The window's voice-note MediaPlayer, for the rows' play state; may be null.
    property var voicePlayer: null
    // MediaPlayer.PlayingState, named here so the media module loads only with the player.
    readonly property int playingState: 1
    // How a link the backend judged safe is opened; tests put a recorder here.
    property var openExternalLink: function (link) { Qt.openUrlExternally(link) }

    property bool followTail: true
    property bool restoring: false
    property bool loadingOlder: false
    property string anchorConversation: ""
    // Moves on every update of the rows: each row asks the backend again where its message
    // stands, since a row names its message by event id alone.
    property int rowOrder: 0
    // The pane's snapshot of the rows, parallel to the model: reading keys there instead of
    // through model.get() leaves no wrapper object per row on the heap until a collection.
    property var rowSnapshot: null
    function rowAt(i) {
        return rowSnapshot && rowSnapshot.length === model.count ? rowSnapshot[i] : model.get(i)
    }

    // Requests of the rows that the pane serves; every index is a source index.
    signal rowActionsRequested(int messageIndex, string selectedText, var anchorItem)
    signal rowAttachmentRequested(int messageIndex)
    signal rowReplyRequested(int messageIndex, string preview)

    function tr(russian, english) { return WindowText.pick(backend.language, russian, english) }
    // The rows' labels and menu icon, worked out once for all rows instead of in each.
    readonly property url rowMenuIcon: Theme.headerIcon("more")
    readonly property string voiceMessageLabel: tr("Голосовое сообщение", "Voice message")
    readonly property string playLabel: tr("Воспроизвести", "Play")
    readonly property string pauseLabel: tr("Приостановить", "Pause")
    readonly property string seekLabel: tr("Позиция воспроизведения", "Playback position")
    readonly property string speedLabel: tr("Скорость воспроизведения", "Playback speed")
    readonly property string failedLabel: tr("не отправлено", "not sent")
    readonly property string noOutputLabel: tr("Устройство воспроизведения недоступно", "No sound output is available")
    readonly property string badVoiceLabel: tr("Не удалось декодировать голосовое", "Could not decode the voice message")
    readonly property string transcribingLabel: tr("Распознаём речь…", "Transcribing…")
    readonly property string speechDownloadLabel: tr("Загружаем распознавание речи…", "Downloading speech recognition…")
    readonly property string editedLabel: tr("изменено", "edited")
    readonly property string incomingCallLabel: tr("Входящий аудиозвонок", "Incoming audio call")
    readonly property string outgoingCallLabel: tr("Исходящий аудиозвонок", "Outgoing audio call")
    readonly property string answerLabel: tr("Ответить", "Answer")
    readonly property string waitingLabel: tr("Ожидаем ответа", "Waiting for answer")
    readonly property string acceptedLabel: tr("Звонок принят", "Call accepted")
    readonly property string declinedLabel: tr("Звонок отклонён", "Call declined")
    readonly property string endedLabel: tr("Звонок завершён", "Call ended")
    readonly property string missedLabel: tr("Пропущенный звонок", "Missed call")
    readonly property string unconnectedLabel: tr("Звонок не соединился", "Call did not connect")
    readonly property string callEventLabel: tr("Событие звонка", "Call event")
    readonly property string moreLabel: tr("Действия с сообщением", "Message actions")

    clip: true
    cacheBuffer: 800
    // No highlight is drawn: the view's own invisible one would otherwise chase the current
    // row through every layout as the rows land.
    highlightFollowsCurrentItem: false
    // No row is current until a focus restore makes one: the view keeps the current row's
    // delegate however far above it stands, and a tail that drops its oldest row as each message
    // comes in would make the new oldest one every time.
    currentIndex: -1
    // The current row, by id. When the window drops it, the view would make the row that takes
    // its index current instead, and keep making it: that one is not. A row the reader's keys
    // move to, while the one before is still there, is.
    property string currentRowId: ""
    function makeCurrent(visual) {
        currentRowId = visual >= 0 ? rowAt(visual).eventId : ""
        currentIndex = visual
    }
    onCurrentItemChanged: {
        const row = currentItem as MessageDelegate
        if (row === null || row.eventId === currentRowId)
            return
        if (currentRowId !== "" && visualIndexForId(currentRowId) < 0)
            currentIndex = -1
        else
            currentRowId = row.eventId
    }
    spacing: 0
    bottomMargin: 8
    // Short chats sit at the bottom. The margin follows the content's height, which the list
    // lays out again when the margin moves: set from handlers, not bound, so the two cannot
    // chase each other within one evaluation.
    topMargin: 0
    property bool placingTopMargin: false
    function placeTopMargin() {
        if (placingTopMargin)
            return
        placingTopMargin = true
        const margin = Math.max(0, height - contentHeight - bottomMargin)
        if (Math.abs(margin - topMargin) >= 0.5) {
            topMargin = margin
            // The end moved with the margin (an empty list filled, a short chat grown long): a
            // view that follows the tail goes there again once the rows are laid out, or it is
            // left where no row stands.
            if (followTail && !loadingOlder)
                Qt.callLater(keepTail)
        }
        placingTopMargin = false
    }
    // A view made shorter from outside (the search bar opening, a strip above the composer, a
    // taller composer) keeps the newest message in view while it follows the tail.
    onHeightChanged: {
        placeTopMargin()
        if (followTail && !loadingOlder)
            Qt.callLater(keepTail)
    }
    // Queued, so it runs once however many changes asked for it, and only if the view still
    // follows the tail then.
    function keepTail() {
        if (followTail && !restoring && !loadingOlder)
            positionViewAtEnd()
    }
    footer: Item { width: ListView.view ? ListView.view.width : 0; height: 16 }
    delegate: timelineRow
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

    // A message that arrives while the reader follows the tail slides up 8 px into place. Each
    // row plays its own slide on its translation: a view transition would own the rows' places
    // while it runs, and rows the list re-lays under it (the search closed, the top margin shrunk)
    // would keep places taken before, on top of each other.
    // The model grows before the list lays the new rows out: its last growth tells one arrival
    // from a reload.
    // Rows arriving faster than a slide lasts (a burst) land in place: overlapping slides would
    // keep the window drawing every frame for as long as the burst runs.
    property int modelCount: 0
    property int lastGrowth: 0
    property real lastArrival: -1e12
    property real arrivalGap: 1e12
    // The clock arrivals are timed by; tests put their own here.
    property var now: function () { return Date.now() }
    Connections {
        target: messages.model
        ignoreUnknownSignals: true
        function onCountChanged() {
            messages.lastGrowth = messages.model.count - messages.modelCount
            messages.modelCount = messages.model.count
            if (messages.lastGrowth === 1) {
                const at = messages.now()
                messages.arrivalGap = at - messages.lastArrival
                messages.lastArrival = at
            }
        }
    }
    function slidesIn(index) {
        return lastGrowth === 1 && index === model.count - 1 && !loadingOlder && !restoring && followTail
                && arrivalGap >= Theme.motion.message && !backend.reduced_motion && !backend.message_search_active
    }

    // Content coordinates start at originY, which moves away from 0 once rows of differing
    // heights have been laid out: both edges are measured from it.
    function nearBottom() {
        return contentY + height >= originY + contentHeight - 48
    }

    function captureAnchor() {
        if (anchorConversation !== backend.selected_conversation_id) {
            anchorConversation = backend.selected_conversation_id
            restorePosition()
            return null
        }
        if (restoring || count === 0)
            return null
        // The list takes model changes at its next layout: rows a previous update removed
        // would still stand at their old places and indices.
        forceLayout()
        const at = indexAt(8, contentY + 8)
        const item = at < 0 ? null : itemAtIndex(at)
        if (!item)
            return null
        return { id: rowAt(at).eventId, offset: contentY - item.y, tail: followTail }
    }

    // Rows the list has not laid out yet would be laid out first where the view stands, at the
    // top: a screenful and the cache buffer of the oldest rows, which the move then drops. From
    // beyond the reach of the first row, that first layout makes none.
    // Rows already laid out where the view stands are kept: jumping away would drop their
    // delegates, which live as long as their rows.
    function beforeFirstMove() {
        if (count === 0)
            return
        const here = indexAt(8, contentY + 8)
        if (here >= 0 && itemAtIndex(here) !== null)
            return
        if (itemAtIndex(0) === null && itemAtIndex(count - 1) === null)
            contentY = originY - topMargin - height - cacheBuffer - 1
    }

    function toEnd() {
        beforeFirstMove()
        positionViewAtEnd()
    }

    function placeAtTop(visual, offset) {
        beforeFirstMove()
        positionViewAtIndex(visual, ListView.Beginning)
        contentY += offset
    }

    function visualIndexForId(id) {
        if (id === "")
            return -1
        for (let i = 0; i < count; ++i)
            if (rowAt(i).eventId === id)
                return i
        return -1
    }
    // The row that shows the backend's message `index`: a call's answer and hang-up show in
    // their offer's row.
    function visualIndexForMessage(index) {
        return index < 0 ? -1 : visualIndexForId(backend.message_row_event_id(index))
    }

    function restoreAnchor(anchor) {
        if (anchor === null || anchor === undefined || restoring) {
            loadingOlder = false
            return
        }
        if (anchor.tail) {
            positionViewAtEnd()
            markTailRead()
        } else {
            // A drag still held would put the view back where the press started, relative
            // to the old content, on its next move: end it so the row stays in place.
            if (dragging) {
                interactive = false
                interactive = true
            }
            const visual = visualIndexForId(anchor.id)
            // The row a page came in above was held through it, in its place: the view goes
            // back to it directly. The list's own positioning at it took some milliseconds more
            // of the turn's frame.
            const held = loadingOlder && visual >= 0 ? itemAtIndex(visual) : null
            const end = originY + contentHeight + bottomMargin - height
            if (held !== null && held.y + anchor.offset <= end) {
                contentY = held.y + anchor.offset
            } else if (visual >= 0) {
                placeAtTop(visual, anchor.offset)
            } else {
                // The anchored row may have been folded into a call row that arrived with
                // older history: the row that now stands for its message.
                const folded = visualIndexForMessage(backend.message_index_of(anchor.id))
                if (folded >= 0)
                    placeAtTop(folded, anchor.offset)
            }
        }
        const paged = loadingOlder
        loadingOlder = false
        if (paged) {
            fillCacheBuffer()
            readOlderAhead()
        }
    }

    // The page after the one at the top is read off the GUI thread while the reader is still
    // below it: the turn that asks for it then spends no time reading.
    function readOlderAhead() {
        if (backend.has_older_messages && !backend.message_search_active)
            backend.read_older_messages_ahead()
    }

    // A view placed by code fills its cache buffer below it only. Above the reader's place
    // stand the rows of a page, still unmade: the buffer is asked to fill both ways, which it
    // does a row at a time across the next frames.
    function fillCacheBuffer() {
        cacheBuffer += 1
        cacheBuffer -= 1
    }

    function savePosition() {
        if (restoring || loadingOlder || backend.message_search_active)
            return
        if (nearBottom() && backend.message_count > 0) {
            backend.save_message_position(backend.message_count - 1, true, 0)
            return
        }
        const at = indexAt(8, contentY + 8)
        const item = at < 0 ? null : itemAtIndex(at)
        if (!item)
            return
        const index = backend.message_index_of(rowAt(at).eventId)
        if (index >= 0)
            backend.save_message_position(index, nearBottom(), contentY - item.y)
    }

    function restorePosition() {
        restoring = true
        restorePositionTimer.restart()
    }

    function markTailRead() {
        if (restoring || backend.message_search_active || !nearBottom() || backend.message_count <= 0)
            return
        backend.mark_selected_read_through(backend.message_event_id(backend.message_count - 1), true)
    }

    function jumpToLatest() {
        followTail = true
        positionViewAtEnd()
        savePosition()
        markTailRead()
    }

    Timer {
        id: restorePositionTimer
        interval: 0
        repeat: false
        onTriggered: {
            const visual = messages.visualIndexForMessage(messages.backend.restore_message_index())
            if (visual >= 0) {
                messages.followTail = false
                messages.placeAtTop(visual, messages.backend.restore_message_offset())
            } else {
                messages.followTail = true
                messages.toEnd()
            }
            messages.restoring = false
            messages.markTailRead()
        }
    }

    onCountChanged: {
        if (loadingOlder)
            return
        if (followTail && !restoring) {
            // A fresh closure each time: one queued call per count change.
            Qt.callLater(function () {
                messages.toEnd()
                messages.markTailRead()
            })
        }
    }

    onContentHeightChanged: {
        // Not at once: the height changes while the list lays itself out (inside a
        // positionViewAtEnd), and a margin moved under that layout leaves the view where no
        // row stands, with every row unmade until the next scroll.
        Qt.callLater(placeTopMargin)
        if (followTail && !restoring && !loadingOlder) {
            Qt.callLater(function () {
                if (messages && messages.followTail && !messages.restoring)
                    messages.positionViewAtEnd()
            })
        }
    }

    onMovementStarted: followTail = false
    onMovementEnded: {
        followTail = nearBottom()
        savePosition()
        markTailRead()
    }

    // The reader's place as it was when a page was asked for; the update that brings the page
    // restores it.
    property var pagingAnchor: null
    function pageOlder() {
        if (loadingOlder || !backend.has_older_messages || contentY - originY > 24)
            return
        loadingOlder = true
        followTail = false
        // Rows that come in above the first row on screen are laid above it and leave the rows
        // on screen alone; rows that come in at the first row on screen push every row on screen
        // out, to be made again where the anchor puts the reader back. So for the page the view
        // stands just below the first row, and the anchor taken before puts it back.
        pagingAnchor = captureAnchor()
        const first = itemAtIndex(0)
        const below = pagingAnchor !== null && first !== null
        if (below)
            contentY = Math.ceil(first.y + first.height)
        // The list makes every row that lands in its cache buffer at once, in the frame of the
        // turn; a page lands all of its rows there. Placed while the buffer above reaches no
        // further than the first row, it makes none: the buffer then fills across the next
        // frames, as it does for any scroll.
        if (below)
            displayMarginBeginning = 1 - cacheBuffer
        backend.load_older_messages()
        if (below) {
            forceLayout()
            displayMarginBeginning = 0
        }
        // Every page comes with an update, which takes the anchor; without one, the view goes back.
        if (pagingAnchor !== null) {
            const anchor = pagingAnchor
            pagingAnchor = null
            Qt.callLater(function () { messages.restoreAnchor(anchor) })
        }
    }

    // Only the reader's own scrolling pages: a restore that lands on the top row must not.
    // Within two screens of the top it has the next page read ahead.
    onContentYChanged: {
        if (!moving)
            return
        pageOlder()
        if (!loadingOlder && contentY - originY < 2 * height)
            readOlderAhead()
    }

    // A wheel turned up at the top of the loaded rows moves nothing, so no contentY change
    // would ask for more: the turn itself does. The list takes every other turn and scrolls; a
    // turn that asked for a page is the page's, whose anchor puts the reader back in any case.
    MouseArea {
        parent: messages
        anchors.fill: parent
        z: 20
        acceptedButtons: Qt.NoButton
        onWheel: function (wheel) {
            const paging = messages.loadingOlder
            if (wheel.angleDelta.y > 0 || wheel.pixelDelta.y > 0)
                messages.pageOlder()
            wheel.accepted = !paging && messages.loadingOlder
        }
    }

    Component.onCompleted: {
        placeTopMargin()
        restorePosition()
    }

    function replyNavigate(source) {
        if (backend.load_reply_target(source))
            restorePosition()
    }

    function openLink(link) {
        if (backend.is_safe_external_link(link))
            openExternalLink(link)
    }

    Component {
        id: timelineRow
        MessageDelegate {
            id: row
            required property string callState
            required property bool callOwn
            readonly property bool voiceLoaded: messages.backend.voice_player_index === messageIndex
            readonly property var player: messages.voicePlayer
            property real enterOffset: 0
            transform: Translate { y: row.enterOffset }
            ListView.onAdd: {
                if (messages.slidesIn(index))
                    enterSlide.restart()
            }
            NumberAnimation {
                id: enterSlide
                target: row
                property: "enterOffset"
                from: 8
                to: 0
                duration: Theme.motion.message
                easing.type: Theme.motion.enterEasing
            }

            width: ListView.view.width
            // Compared, not only named: a compiled binding drops an unused read.
            messageIndex: messages.rowOrder >= 0 ? messages.backend.message_index_of(eventId) : -1
            callSummaryState: callState
            callSummaryOwn: callOwn
            backend: messages.backend
            menuIconSource: messages.rowMenuIcon
            compactLayout: messages.host.compactLayout === true
            reducedMotion: messages.backend.reduced_motion
            incomingColor: Theme.incoming
            outgoingColor: Theme.outgoing
            lineColor: Theme.line
            raisedColor: Theme.raised
            primaryColor: Theme.textPrimary
            secondaryColor: Theme.textSecondary
            outgoingMetadataColor: Theme.outgoingMetadata
            accentForegroundColor: "#FFFFFF"
            accentColor: Theme.accent
            accentHoverColor: Theme.accentDark
            accentSoftColor: Theme.accentSoft
            successColor: Theme.success
            errorColor: Theme.danger
            mediaOutlineColor: Theme.mediaOutline
            voicePlaying: voiceLoaded && player !== null && player.playbackState === messages.playingState
            voiceProgress: voiceLoaded && player !== null && player.duration > 0 ? player.position / player.duration : 0
            voiceSpeed: messages.host.voiceSpeed === undefined ? 1.0 : messages.host.voiceSpeed
            voicePlaybackFailure: !voiceLoaded || player === null || !player.failure ? ""
                                  : player.failure === "bad_file" ? messages.badVoiceLabel : messages.noOutputLabel

            voiceMessageLabel: messages.voiceMessageLabel
            playLabel: messages.playLabel
            pauseLabel: messages.pauseLabel
            seekLabel: messages.seekLabel
            speedLabel: messages.speedLabel
            transcribingLabel: messages.transcribingLabel
            speechDownloadLabel: messages.speechDownloadLabel
            failedLabel: messages.failedLabel
            editedLabel: messages.editedLabel
            incomingCallLabel: messages.incomingCallLabel
            outgoingCallLabel: messages.outgoingCallLabel
            answerLabel: messages.answerLabel
            waitingLabel: messages.waitingLabel
            acceptedLabel: messages.acceptedLabel
            declinedLabel: messages.declinedLabel
            endedLabel: messages.endedLabel
            missedLabel: messages.missedLabel
            unconnectedLabel: messages.unconnectedLabel
            callEventLabel: messages.callEventLabel
            moreLabel: messages.moreLabel

            onReplyNavigateRequested: function (messageIndex) { messages.replyNavigate(messageIndex) }
            onActionsRequested: function (messageIndex, selectedText, anchorItem) {
                messages.rowActionsRequested(messageIndex, selectedText, anchorItem)
            }
            onAttachmentRequested: function (messageIndex) { messages.rowAttachmentRequested(messageIndex) }
            onVoiceRequested: function (messageIndex) { messages.host.toggleVoice(messageIndex) }
            onVoiceSeekRequested: function (messageIndex, fraction) { messages.host.seekVoice(messageIndex, fraction) }
            onVoiceSpeedRequested: messages.host.cycleVoiceSpeed()
            onReplyRequested: function (messageIndex, preview) { messages.rowReplyRequested(messageIndex, preview) }
            onLinkRequested: function (link) { messages.openLink(link) }
        }
    }

    Rectangle {
        id: jumpButton
        parent: messages
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 12
        z: 30
        width: 42
        height: 42
        radius: 21
        visible: messages.count > 0 && !messages.nearBottom()
        color: jumpMouse.containsMouse ? Theme.surface2 : Theme.surface1
        border.color: jumpMouse.activeFocus ? Theme.accent : Theme.line

        Text {
            anchors.centerIn: parent
            text: "↓"
            color: Theme.textPrimary
            font.pixelSize: 24
        }
        AccessibleMouseArea {
            id: jumpMouse
            objectName: "jumpToLatest"
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            accessibleName: messages.tr("К новым сообщениям", "Jump to latest")
            onActivated: messages.jumpToLatest()
            ToolTip.visible: containsMouse
            ToolTip.text: accessibleName
        }
    }
}

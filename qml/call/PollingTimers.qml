import QtQuick
import Quoralin.Orvik

// The timers that poll the backend, count the recording and call clocks, ring, and turn
// call-phase changes into sounds and the timed return to "idle". `host` is the window:
// it holds recordingElapsedMs, callSeconds and previousCallPhase.
Item {
    id: timers
    required property var backend
    required property var host

    // Ring only while a call is being placed or an offer is really waiting: the phase
    // alone stays "incoming" after an unanswered offer disappears.
    readonly property bool ringing: backend.call_phase === "dialing"
        || (backend.call_phase === "incoming" && backend.incoming_call === true)
    // An invitation that rang here and ran out unanswered.
    readonly property bool missedHere: backend.call_phase === "missed" && backend.call_active !== true
        && backend.call_state === "Пропущенный звонок"
    // The call clock counts only once the media flows.
    readonly property bool mediaConnected: backend.call_active === true && backend.call_phase === "connected"

    onMediaConnectedChanged: if (mediaConnected) host.callSeconds = 0

    property alias draftFailureWatch: draftFailureWatch
    property alias recordingClockTimer: recordingClockTimer
    property alias callClockTimer: callClockTimer
    property alias callStatePollTimer: callStatePollTimer
    property alias presencePollTimer: presencePollTimer
    property alias callRingTimer: callRingTimer
    property alias callFeedbackTimer: callFeedbackTimer
    property alias callPhaseWatcher: callPhaseWatcher

    function checkDraftFailure() {
        const failed = backend.draft_save_failing === true
        if (failed && !draftFailureWatch.reported)
            backend.status = WindowText.pick(backend.language,
                "Черновик пока не сохранён на диск. Проверьте свободное место.",
                "Draft has not been saved to disk. Check available space.")
        draftFailureWatch.reported = failed
    }

    function checkCallPhase() {
        const phase = backend.call_phase
        if (host.previousCallPhase === phase) return
        host.previousCallPhase = phase
        if (phase === "ended" || phase === "declined" || phase === "missed") {
            backend.play_ui_sound("call_end")
            // A missed call on this side stays until it is closed: nobody may have been there.
            if (!missedHere)
                callFeedbackTimer.restart()
        } else if (phase === "privacy_error" || phase === "network_error") {
            backend.play_ui_sound("error")
            callFeedbackTimer.restart()
        }
    }

    // The backend tells of each change of the draft saver's failure flag; nothing is polled.
    Connections {
        id: draftFailureWatch
        property bool reported: false
        target: timers.backend
        enabled: timers.backend.activated === true
        function onDraft_save_failingChanged() { timers.checkDraftFailure() }
    }
    // A failure from before the activation is told once the watch starts.
    readonly property bool draftFailureWatched: backend.activated === true
    onDraftFailureWatchedChanged: if (draftFailureWatched) checkDraftFailure()
    Timer {
        id: recordingClockTimer
        interval: 100
        repeat: true
        running: timers.backend.recording === true
        onTriggered: timers.host.recordingElapsedMs += 100
    }
    Timer {
        id: callClockTimer
        interval: 1000
        repeat: true
        running: timers.mediaConnected
        onTriggered: timers.host.callSeconds += 1
    }
    Timer {
        id: callStatePollTimer
        interval: 400
        repeat: true
        // Also while an invitation rings or rang here: its end unanswered is a missed call.
        running: timers.backend.call_active === true || timers.backend.incoming_call === true
            || timers.backend.call_phase === "incoming"
        onTriggered: timers.backend.refresh_call_state()
    }
    Timer {
        id: presencePollTimer
        interval: 10000
        repeat: true
        triggeredOnStart: true
        running: timers.backend.activated === true && timers.backend.selected_peer_id !== ""
        onTriggered: timers.backend.refresh_presence()
    }
    Timer {
        id: callRingTimer
        interval: 2200
        repeat: true
        triggeredOnStart: true
        running: timers.ringing
        onTriggered: timers.backend.play_ui_sound("call_ring")
    }
    Timer {
        id: callFeedbackTimer
        interval: 6500
        repeat: false
        onTriggered: timers.backend.dismiss_call_feedback()
    }
    // Driven by the phase's change signal: at rest nothing runs.
    Connections {
        id: callPhaseWatcher
        target: timers.backend
        function onCall_phaseChanged() { timers.checkCallPhase() }
    }
}

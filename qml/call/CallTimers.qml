import QtQuick
import Quoralin.Orvik

// The call's timers: the state poll through a call, the call clock, the ring, and the watch that
// turns call-phase changes into sounds and the timed return to "idle". `host` is the window:
// it holds callSeconds and previousCallPhase.
Item {
    id: timers
    required property ChatBackend backend
    required property var host

    // Ring only while a call is being placed or an offer is really waiting: the phase
    // alone stays "incoming" after an unanswered offer disappears.
    readonly property bool ringing: timers.backend.call_phase === "dialing"
        || (timers.backend.call_phase === "incoming" && timers.backend.incoming_call === true)
    // An invitation that rang here and ran out unanswered.
    readonly property bool missedHere: timers.backend.call_phase === "missed" && timers.backend.call_active !== true
        && timers.backend.call_state === "Пропущенный звонок"
    // The call clock counts only once the media flows.
    readonly property bool mediaConnected: timers.backend.call_active === true && timers.backend.call_phase === "connected"

    onMediaConnectedChanged: if (timers.mediaConnected) timers.host.callSeconds = 0

    property alias callClockTimer: callClockTimer
    property alias callStatePollTimer: callStatePollTimer
    property alias callRingTimer: callRingTimer
    property alias callFeedbackTimer: callFeedbackTimer
    property alias callPhaseWatcher: callPhaseWatcher

    function checkCallPhase() {
        const phase = timers.backend.call_phase
        if (timers.host.previousCallPhase === phase) return
        timers.host.previousCallPhase = phase
        if (phase === "ended" || phase === "declined" || phase === "missed") {
            timers.backend.play_ui_sound("call_end")
            // A missed call on this side stays until it is closed: nobody may have been there.
            if (!timers.missedHere)
                callFeedbackTimer.restart()
        } else if (phase === "privacy_error" || phase === "network_error") {
            timers.backend.play_ui_sound("error")
            callFeedbackTimer.restart()
        }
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

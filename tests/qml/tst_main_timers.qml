import QtQuick
import QtTest
import Quoralin.Orvik
import Quoralin.Testing

TestCase {
    id: testCase
    name: "WindowTimers"

    Component { id: fakeComponent; FakeChatBackend {} }
    Component { id: hostComponent; WindowHostStub {} }
    Component { id: timersComponent; CallTimers {} }
    Component { id: presenceComponent; PresencePoll {} }
    Component { id: draftWatchComponent; DraftFailureWatch {} }
    Component { id: recordingComponent; RecordingClock {} }

    property var backend
    property var host
    property var timers
    property var presencePoll
    property var draftWatch
    property var recordingClock

    function init() {
        backend = createTemporaryObject(fakeComponent, testCase)
        host = createTemporaryObject(hostComponent, testCase)
        timers = createTemporaryObject(timersComponent, testCase, { backend: backend, host: host })
        presencePoll = createTemporaryObject(presenceComponent, testCase, { backend: backend })
        draftWatch = createTemporaryObject(draftWatchComponent, testCase, { backend: backend })
        recordingClock = createTemporaryObject(recordingComponent, testCase, { backend: backend, host: host })
    }

    // Sound and dismissal calls in order, as "sound:kind" and "dismiss".
    function feedbackCalls() {
        const out = []
        for (const c of backend.calls) {
            if (c.name === "play_ui_sound" && c.args[0] !== "call_ring") out.push("sound:" + c.args[0])
            if (c.name === "dismiss_call_feedback") out.push("dismiss")
        }
        return out
    }

    function test_phase_sequences_data() {
        return [
            { tag: "declined", phases: ["dialing", "declined"], expected: ["sound:call_end"] },
            { tag: "connected then ended", phases: ["dialing", "connecting", "connected", "ending", "ended"], expected: ["sound:call_end"] },
            { tag: "missed", phases: ["dialing", "missed"], expected: ["sound:call_end"] },
            { tag: "network error", phases: ["dialing", "network_error", "network_error"], expected: ["sound:error"] },
            { tag: "privacy error", phases: ["privacy_error"], expected: ["sound:error"] },
            { tag: "two endings", phases: ["dialing", "ended", "idle", "dialing", "declined"], expected: ["sound:call_end", "sound:call_end"] },
            { tag: "quiet phases", phases: ["incoming", "connecting", "connected", "ending", "idle"], expected: [] },
        ]
    }

    function test_phase_sequences(data) {
        for (const phase of data.phases) {
            backend.call_phase = phase
            timers.checkCallPhase()
            timers.checkCallPhase()
        }
        compare(feedbackCalls(), data.expected)
        compare(host.previousCallPhase, data.phases[data.phases.length - 1])
        compare(timers.callFeedbackTimer.running, data.expected.length > 0)
        if (timers.callFeedbackTimer.running) {
            // The feedback period ends in exactly one dismissal.
            timers.callFeedbackTimer.interval = 10
            timers.callFeedbackTimer.restart()
            tryVerify(function () { return backend.countOf("dismiss_call_feedback") === 1 }, 1000)
            compare(feedbackCalls(), data.expected.concat(["dismiss"]))
        }
    }

    function test_ring_follows_offer_data() {
        return [
            { tag: "dialing", phase: "dialing", incoming: false, rings: true },
            { tag: "incoming with offer", phase: "incoming", incoming: true, rings: true },
            { tag: "incoming, offer gone", phase: "incoming", incoming: false, rings: false },
            { tag: "connected", phase: "connected", incoming: false, rings: false },
            { tag: "idle", phase: "idle", incoming: true, rings: false },
        ]
    }

    function test_ring_follows_offer(data) {
        backend.incoming_call = data.incoming
        backend.call_phase = data.phase
        compare(timers.callRingTimer.running, data.rings)
        if (data.rings)
            tryVerify(function () { return backend.countOf("play_ui_sound") >= 1 }, 1000)
        else
            compare(backend.countOf("play_ui_sound"), 0)
    }

    function test_ring_stops_when_offer_disappears() {
        backend.call_phase = "incoming"
        backend.incoming_call = true
        verify(timers.callRingTimer.running)
        tryVerify(function () { return backend.countOf("play_ui_sound") === 1 }, 1000)
        compare(backend.lastCall("play_ui_sound").args, ["call_ring"])
        backend.incoming_call = false
        verify(!timers.callRingTimer.running, "phase still incoming, but no offer is waiting")
    }

    function test_draft_failure_reported_once_per_episode() {
        const texts = []
        backend.statusChanged.connect(function () { texts.push(backend.status) })
        backend.activated = true
        // Told by the backend's change signal, once per episode, however long it lasts.
        backend.draft_save_failing = true
        draftWatch.checkDraftFailure()
        draftWatch.checkDraftFailure()
        compare(texts.length, 1)
        compare(backend.status, "Черновик пока не сохранён на диск. Проверьте свободное место.")
        backend.draft_save_failing = false
        backend.language = "en"
        backend.status = ""
        backend.draft_save_failing = true
        compare(backend.status, "Draft has not been saved to disk. Check available space.")
        compare(backend.countOf("draft_save_failed"), 0, "nothing is polled")
        // Before the activation nothing is told; a failure still on then is told at once.
        backend.draft_save_failing = false
        backend.activated = false
        backend.draft_save_failing = true
        backend.status = ""
        compare(backend.status, "")
        backend.activated = true
        compare(backend.status, "Draft has not been saved to disk. Check available space.")
    }

    // The phase's change signal drives the watcher: a change is heard at once, without a call
    // from the test, and nothing ticks meanwhile.
    function test_phase_change_signal_drives_the_sounds() {
        backend.call_phase = "dialing"
        backend.call_phase = "declined"
        compare(feedbackCalls(), ["sound:call_end"])
        verify(timers.callFeedbackTimer.running)
        backend.call_phase = "network_error"
        compare(feedbackCalls(), ["sound:call_end", "sound:error"])
    }

    function runningTimers() {
        const out = []
        const all = { recordingClockTimer: recordingClock, callClockTimer: timers.callClockTimer,
                      callStatePollTimer: timers.callStatePollTimer, presencePollTimer: presencePoll,
                      callRingTimer: timers.callRingTimer, callFeedbackTimer: timers.callFeedbackTimer }
        for (const name of ["recordingClockTimer", "callClockTimer", "callStatePollTimer", "presencePollTimer",
                            "callRingTimer", "callFeedbackTimer"])
            if (all[name].running) out.push(name)
        return out
    }

    // At rest (activated, no call, nothing recording) no timer runs unless a direct chat is
    // selected, whose presence is asked every ten seconds.
    function test_nothing_runs_at_rest() {
        backend.activated = true
        compare(runningTimers(), [])
        backend.selected_peer_id = "peer"
        compare(runningTimers(), ["presencePollTimer"])
        backend.selected_peer_id = ""
        // After a call's feedback period, rest again.
        timers.callFeedbackTimer.interval = 10
        backend.call_phase = "ended"
        tryVerify(function () { return backend.countOf("dismiss_call_feedback") === 1 }, 1000)
        backend.call_phase = "idle"
        compare(runningTimers(), [])
    }

    function test_run_conditions() {
        verify(timers.callPhaseWatcher.enabled)
        verify(!draftWatch.connection.enabled)
        verify(!presencePoll.running)
        backend.activated = true
        verify(draftWatch.connection.enabled)
        backend.selected_peer_id = "peer"
        verify(presencePoll.running)
        tryVerify(function () { return backend.countOf("refresh_presence") === 1 }, 1000)
        backend.selected_peer_id = ""
        verify(!presencePoll.running)
        // The poll runs through a call and while an invitation rings; the clock only once the
        // media flows.
        backend.call_active = true
        backend.call_phase = "connecting"
        verify(!timers.callClockTimer.running && timers.callStatePollTimer.running)
        backend.call_phase = "connected"
        verify(timers.callClockTimer.running && timers.callStatePollTimer.running)
        backend.call_active = false
        verify(!timers.callClockTimer.running && !timers.callStatePollTimer.running)
        backend.call_phase = "idle"
        backend.incoming_call = true
        verify(!timers.callClockTimer.running && timers.callStatePollTimer.running)
        backend.incoming_call = false
        verify(!timers.callStatePollTimer.running)
        backend.call_phase = "incoming"
        verify(timers.callStatePollTimer.running, "an invitation that rang may still run out unanswered")
        backend.call_phase = "missed"
        verify(!timers.callStatePollTimer.running)
        backend.recording = true
        verify(recordingClock.running)
    }

    function test_clocks_count_and_keep_their_value() {
        recordingClock.interval = 5
        timers.callClockTimer.interval = 5
        backend.recording = true
        tryVerify(function () { return host.recordingElapsedMs >= 300 }, 2000)
        backend.recording = false
        const recorded = host.recordingElapsedMs
        compare(recorded % 100, 0)
        backend.call_phase = "connected"
        backend.call_active = true
        tryVerify(function () { return host.callSeconds >= 2 }, 2000)
        backend.call_active = false
        const seconds = host.callSeconds
        wait(30)
        compare(host.callSeconds, seconds)
        compare(host.recordingElapsedMs, recorded)
    }

    // Dialing and connecting show no clock; it starts from zero when the media connects.
    function test_call_clock_starts_with_the_media() {
        timers.callClockTimer.interval = 5
        host.callSeconds = 41
        backend.call_phase = "dialing"
        backend.call_active = true
        wait(30)
        compare(host.callSeconds, 41)
        backend.call_phase = "connecting"
        wait(30)
        compare(host.callSeconds, 41)
        backend.call_phase = "connected"
        compare(host.callSeconds, 0)
        tryVerify(function () { return host.callSeconds >= 2 }, 2000)
    }

    // A missed call on this side chimes and stays until it is closed; the caller's own "missed"
    // goes away on its own as before.
    function test_missed_call_here_stays() {
        backend.call_phase = "incoming"
        timers.checkCallPhase()
        backend.call_state = "Пропущенный звонок"
        backend.call_phase = "missed"
        timers.checkCallPhase()
        compare(feedbackCalls(), ["sound:call_end"])
        verify(!timers.callFeedbackTimer.running)
        backend.call_phase = "dialing"
        backend.call_state = "Вызываем собеседника…"
        timers.checkCallPhase()
        backend.call_phase = "missed"
        timers.checkCallPhase()
        verify(timers.callFeedbackTimer.running)
    }
}

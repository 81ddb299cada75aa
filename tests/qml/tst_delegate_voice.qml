import QtQuick
import QtTest
import Quoralin.Orvik
import Quoralin.Testing
import "delegate_rows.js" as Rows

TestCase {
    id: test
    name: "DelegateVoice"
    when: windowShown
    visible: true
    width: 800
    height: 400

    FakeChatBackend { id: fake }
    Component { id: rowComponent; MessageDelegate { backend: fake; contentStamp: "s1"; eventId: ""; width: 800 } }
    Component { id: noteComponent; VoiceNote { backend: fake; messageIndex: 0; width: 340 } }
    SignalSpy { id: seeks; signalName: "seekRequested" }
    SignalSpy { id: plays; signalName: "playRequested" }
    SignalSpy { id: speeds; signalName: "speedRequested" }

    function note(props, peaks) {
        Rows.install(fake, [{ kind: "voice", peaks: peaks || [31, 2, 5, 4, 30, 10] }])
        const n = createTemporaryObject(noteComponent, test, props || {})
        for (const spy of [seeks, plays, speeds]) { spy.clear(); spy.target = n }
        return n
    }
    function bars(n) {
        const repeater = findChild(n, "voiceBars")
        const out = []
        for (let i = 0; i < repeater.count; ++i) out.push(repeater.itemAt(i))
        return out
    }

    function test_geometry() {
        const n = note()
        compare(findChild(n, "voiceWaveform").x, 54)
        compare(findChild(n, "voiceWaveform").width, 232)
        compare(findChild(n, "voiceSpeed").x, 296)
        compare(findChild(n, "voicePlay").y, 3)
        compare(bars(n)[0].width, 5.3125)
    }

    function test_bar_heights() {
        const heights = bars(note()).slice(0, 6).map(b => b.height)
        // Peaks 31, 2, 5, 4, 30, 10: capped at 22, floored at 3, else 0.74 of the peak.
        compare(heights, [22, 3, 3.7, 3, 22, 7.4])
    }

    // A note named by its event id reads its bars and its transcription failure where the id
    // stands, once per content: older history paged in above moves its index and reads
    // nothing again; a new stamp reads again, at the id's new place.
    function test_note_reads_by_event_id() {
        let at = 0
        fake.reply("message_index_of", id => id === "v1" ? at : -1)
        const n = note({ eventId: "v1", contentStamp: "a" }, [31, 2, 5, 4, 30, 10])
        fake.reply("message_transcript_failure", i => i === at ? "нет модели" : "")
        fake.transcript_revision += 1
        compare(findChild(n, "voiceTranscriptFailure").text, "нет модели")
        fake.clearCalls()
        at = 50
        n.messageIndex = 50
        compare(fake.countOf("message_voice_peak"), 0)
        compare(fake.countOf("message_transcript_failure"), 0)
        compare(findChild(n, "voiceTranscriptFailure").text, "нет модели")
        n.contentStamp = "b"
        compare(fake.countOf("message_voice_peak"), 32)
        verify(fake.calls.filter(c => c.name === "message_voice_peak").every(c => c.args[0] === 50))
        compare(fake.lastCall("message_transcript_failure").args, [50])
        const peaks = fake.calls.filter(c => c.name === "message_voice_peak").map(c => fake.peek(c.name, c.args, 0))
        compare(bars(n).map(b => b.height), peaks.map(p => Math.max(3, Math.min(22, 0.74 * p))))
    }

    function test_played_bars_data() {
        return [
            { tag: "never played", progress: 0, played: 1 },
            { tag: "half", progress: 0.5, played: 16 },
            { tag: "done", progress: 1, played: 32 },
        ]
    }
    function test_played_bars(data) {
        const n = note({ progress: data.progress, accentColor: "#3390EC", secondaryColor: "#A9B7CB" })
        const all = bars(n)
        compare(all.length, 32)
        for (let k = 0; k < 32; ++k) {
            const played = k < data.played
            compare(String(all[k].color), played ? "#3390ec" : "#a9b7cb", "bar " + k)
            compare(all[k].opacity, played ? 1 : 0.48, "bar " + k)
        }
    }

    function test_seek_keys_clamp_data() {
        return [
            { tag: "Right near the end", progress: 0.98, key: Qt.Key_Right, want: 1 },
            { tag: "Left near the start", progress: 0.02, key: Qt.Key_Left, want: 0 },
            { tag: "Right", progress: 0.5, key: Qt.Key_Right, want: 0.55 },
            { tag: "Home", progress: 0.7, key: Qt.Key_Home, want: 0 },
            { tag: "End", progress: 0.1, key: Qt.Key_End, want: 1 },
        ]
    }
    function test_seek_keys_clamp(data) {
        const n = note({ progress: data.progress })
        findChild(n, "voiceSeek").forceActiveFocus()
        keyClick(data.key)
        compare(seeks.count, 1)
        fuzzyCompare(seeks.signalArguments[0][0], data.want, 1e-9)
    }

    function test_seek_pointer() {
        const n = note()
        const area = findChild(n, "voiceSeek")
        mouseMove(area, 100, 10)
        compare(seeks.count, 0)
        mousePress(area, 58, 10)
        fuzzyCompare(seeks.signalArguments[0][0], 0.25, 1e-9)
        mouseMove(area, 400, 10, -1, Qt.LeftButton)
        mouseMove(area, -50, 10, -1, Qt.LeftButton)
        mouseRelease(area, -50, 10)
        const values = seeks.signalArguments.map(a => a[0])
        compare(values.slice(-2), [1, 0])
        // A click seeks but does not take the focus.
        verify(!area.activeFocus)
        compare(findChild(n, "voiceSeekFrame").border.width, 0)
        area.forceActiveFocus()
        compare(findChild(n, "voiceSeekFrame").border.width, 2)
    }

    function test_accessible_texts() {
        const n = note({ progress: 0.125, playbackSpeed: 1.5 })
        const area = findChild(n, "voiceSeek")
        compare(area.Accessible.description, "13%")
        n.progress = 0
        compare(area.Accessible.description, "0%")
        n.progress = 1
        compare(area.Accessible.description, "100%")
        compare(findChild(n, "voiceSpeedText").text, "1.5×")
        compare(findChild(n, "voiceSpeed").Accessible.name, "Playback speed 1.5×")
        n.playbackSpeed = 2
        compare(findChild(n, "voiceSpeedText").text, "2×")
        compare(findChild(n, "voiceSpeed").Accessible.name, "Playback speed 2×")
        compare(findChild(n, "voicePlay").Accessible.name, "Play")
        n.playing = true
        compare(findChild(n, "voicePlay").Accessible.name, "Pause")
        verify(String(findChild(n, "voicePlay").icon.source).endsWith("assets/pulse/pause.svg"))
    }

    function test_buttons_and_tab_order() {
        const n = note()
        const play = findChild(n, "voicePlay")
        mouseClick(play)
        verify(play.activeFocus)
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Space)
        keyClick(Qt.Key_Enter)
        compare(plays.count, 3)
        keyClick(Qt.Key_Tab)
        verify(findChild(n, "voiceSeek").activeFocus)
        keyClick(Qt.Key_Tab)
        verify(findChild(n, "voiceSpeed").activeFocus)
        keyClick(Qt.Key_Return)
        mouseClick(findChild(n, "voiceSpeed"))
        compare(speeds.count, 2)
        // Only the left button presses a button.
        for (const button of [Qt.RightButton, Qt.MiddleButton]) {
            mouseClick(findChild(n, "voiceSpeed"), 22, 22, button)
            mouseClick(play, 20, 20, button)
        }
        compare(speeds.count, 2)
        compare(plays.count, 3)
    }

    function test_press_scale_under_reduced_motion() {
        const n = note({ reducedMotion: true })
        const play = findChild(n, "voicePlay")
        mousePress(play)
        compare(play.scale, 0.94)
        mouseRelease(play)
        compare(play.scale, 1)
    }

    function test_duration_pattern_data() {
        return [
            { tag: "minutes and seconds", text: "▶ Голосовое сообщение · 01:05", want: "01:05" },
            { tag: "long", text: "▶ Голосовое сообщение · 100:00", want: "100:00" },
            { tag: "single-digit seconds", text: "▶ Голосовое сообщение · 1:5", want: "" },
            { tag: "trailing blank", text: "▶ Голосовое сообщение · 01:05 ", want: "" },
        ]
    }
    function test_duration_pattern(data) {
        Rows.install(fake, [{ kind: "voice", text: data.text }])
        const row = createTemporaryObject(rowComponent, test, { index: 0 })
        compare(findChild(row, "voiceDuration").text, data.want)
    }

    function test_row_wiring() {
        Rows.install(fake, [{ kind: "voice" }, { text: "not a voice note · 00:05" }])
        fake.clearCalls()
        const plain = createTemporaryObject(rowComponent, test, { index: 1 })
        compare(findChild(plain, "voiceDuration"), null)
        compare(fake.countOf("message_at"), 0)
        compare(fake.countOf("message_voice_peak"), 0)

        const row = createTemporaryObject(rowComponent, test, { index: 0, voiceProgress: 0.5, voicePlaying: true })
        const spy = createTemporaryObject(spyComponent, test, { target: row, signalName: "voiceSeekRequested" })
        const area = findChild(row, "voiceSeek")
        area.forceActiveFocus()
        keyClick(Qt.Key_End)
        compare(spy.signalArguments[0][0], 0)
        compare(spy.signalArguments[0][1], 1)
        compare(findChild(row, "voicePlay").Accessible.name, "Pause")
    }
    Component { id: spyComponent; SignalSpy {} }

    function test_row_tab_order_skips_transcript() {
        Rows.install(fake, [{ kind: "voice", transcript: "слова" }])
        const row = createTemporaryObject(rowComponent, test, { index: 0 })
        findChild(row, "messageBubble").forceActiveFocus()
        for (const name of ["voicePlay", "voiceSeek", "voiceSpeed"]) {
            keyClick(Qt.Key_Tab)
            verify(findChild(row, name).activeFocus, name)
        }
        verify(!findChild(row, "voiceTranscript").activeFocus)
    }

    function test_transcript_arrives_with_revision() {
        const rows = [{ kind: "voice" }]
        Rows.install(fake, rows)
        const row = createTemporaryObject(rowComponent, test, { index: 0 })
        const bubble = findChild(row, "messageBubble")
        const text = findChild(row, "voiceTranscript")
        compare(bubble.height, 74)
        verify(!text.visible)
        fake.reply("message_transcript", () => "распознанный текст")
        fake.transcript_revision += 1
        verify(text.visible)
        compare(text.y, 54)
        compare(bubble.height, 74 + text.implicitHeight + 14)
    }
    readonly property string noRussian: "Распознавание русской речи недоступно в установленном движке"

    // Replies stay on the shared fake: no failure leaks into the next test.
    function cleanup() {
        fake.reply("message_transcript_failure", "")
        fake.reply("message_transcript_state", "")
        delete fake.replies["message_index_of"]
    }

    function failIndex(which, text) {
        fake.reply("message_transcript_failure", i => i === which ? text : "")
        fake.transcript_revision += 1
    }
    function sceneRect(item) {
        const p = item.mapToItem(null, 0, 0)
        return Qt.rect(p.x, p.y, item.width, item.height)
    }
    function overlaps(a, b) {
        return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height
    }

    // A failed transcription shows where the transcript would be, in the danger colour, all of
    // it: a long reason wraps instead of running out of the note.
    function test_failure_line_data() {
        return [
            { tag: "missing language", text: noRussian },
            { tag: "long reason", text: "Транскрипция: " + "whisper-cli: cannot read the model file ".repeat(4) },
        ]
    }
    function test_failure_line(data) {
        const n = note({ dangerColor: "#D84A4A" })
        const line = findChild(n, "voiceTranscriptFailure")
        verify(!line.visible)
        compare(n.failureHeight, 0)
        failIndex(0, data.text)
        verify(line.visible)
        compare(line.text, data.text)
        compare(String(line.color), "#d84a4a")
        compare(line.x, 2)
        compare(line.y, 49)
        compare(line.width, 336)
        verify(line.contentWidth <= line.width, "wraps within the note")
        verify(line.contentHeight <= line.height + 0.5, "its height holds every line")
        verify(!line.truncated)
        if (data.tag === "long reason") verify(line.lineCount > 1)
        compare(n.failureHeight, line.implicitHeight)
        // Another note's failure is not this one's; a success clears it.
        failIndex(3, data.text)
        verify(!line.visible)
        compare(n.failureHeight, 0)
    }

    function test_row_grows_for_the_failure_line() {
        Rows.install(fake, [{ kind: "voice", time: "12:00" }])
        const row = createTemporaryObject(rowComponent, test, { index: 0, errorColor: "#D84A4A" })
        const bubble = findChild(row, "messageBubble")
        compare(bubble.height, 74)
        failIndex(0, noRussian + " " + noRussian)
        const line = findChild(row, "voiceTranscriptFailure")
        verify(line.visible)
        compare(String(line.color), "#d84a4a")
        compare(line.mapToItem(bubble, 0, 0).y, 54)
        compare(bubble.height, 74 + line.implicitHeight + 14)
        const b = sceneRect(bubble), l = sceneRect(line)
        verify(l.x >= b.x && l.x + l.width <= b.x + b.width && l.y + l.height <= b.y + b.height, "inside the bubble")
        const time = findChild(row, "metadataTime")
        verify(time && time.visible)
        verify(!overlaps(sceneRect(time), l), "clear of the time")
        // With a transcript from an earlier run, the transcript goes below the failure line.
        fake.reply("message_transcript", () => "распознанный текст")
        fake.transcript_revision += 1
        const text = findChild(row, "voiceTranscript")
        verify(text.visible)
        compare(text.y, 54 + line.implicitHeight + 14)
        verify(!overlaps(sceneRect(text), sceneRect(line)))
        compare(bubble.height, 74 + line.implicitHeight + 14 + text.implicitHeight + 14)
    }

    // A transcription under way shows where its text will come, in the secondary colour, from
    // the start: fetching the speech model and engine on a first use, then recognising. An
    // earlier failure is not shown meanwhile, and the row makes room as for a failure.
    function test_transcription_under_way_data() {
        return [
            { tag: "downloading", state: "downloading", text: "Загружаем распознавание речи…" },
            { tag: "recognizing", state: "recognizing", text: "Распознаём речь…" },
        ]
    }
    function test_transcription_under_way(data) {
        Rows.install(fake, [{ kind: "voice", time: "12:00" }, { kind: "voice", time: "12:01" }])
        const row = createTemporaryObject(rowComponent, test, { index: 0, errorColor: "#D84A4A", secondaryColor: "#8899AA",
                                                                transcribingLabel: "Распознаём речь…",
                                                                speechDownloadLabel: "Загружаем распознавание речи…" })
        const bubble = findChild(row, "messageBubble")
        const progress = findChild(row, "voiceTranscriptProgress")
        const failure = findChild(row, "voiceTranscriptFailure")
        failIndex(0, noRussian)
        verify(failure.visible && !progress.visible)
        fake.reply("message_transcript_state", i => i === 0 ? data.state : "")
        fake.transcript_revision += 1
        verify(progress.visible)
        verify(!failure.visible, "the old failure goes while a new attempt runs")
        compare(progress.text, data.text)
        compare(String(progress.color), "#8899aa")
        compare(progress.mapToItem(bubble, 0, 0).y, 54)
        compare(bubble.height, 74 + progress.implicitHeight + 14)
        verify(!progress.truncated && progress.contentWidth <= progress.width)
        const p = sceneRect(progress)
        for (const name of ["voicePlay", "voiceWaveform", "voiceLabel", "voiceDuration", "voiceSpeed", "metadataTime"])
            verify(!overlaps(sceneRect(findChild(row, name)), p), "clear of " + name)
        // Another note's run is not this one's; at the end the outcome shows.
        fake.reply("message_transcript_state", i => i === 1 ? data.state : "")
        fake.transcript_revision += 1
        verify(!progress.visible)
        verify(failure.visible)
        compare(bubble.height, 74 + failure.implicitHeight + 14)
    }

    // A note that cannot be heard says so right after a press on its play button: in the strip
    // at the bubble's foot, so the controls stay under the pointer. Beside the time in a wide
    // bubble; in the time's place in a narrower one; only where even that is too narrow on lines
    // the bubble grows for. Always whole, inside the bubble, clear of the controls, and apart
    // from a failed transcription's line.
    function test_playback_failure_line_data() {
        return [
            { tag: "wide", width: 800, compact: false, place: "beside" },
            { tag: "compact", width: 380, compact: true, place: "strip" },
            { tag: "narrow", width: 260, compact: true, place: "lines" },
        ]
    }
    function test_playback_failure_line(data) {
        const noOutput = "Устройство воспроизведения недоступно"
        Rows.install(fake, [{ kind: "voice", time: "12:00" }])
        const row = createTemporaryObject(rowComponent, test, { index: 0, errorColor: "#D84A4A", width: data.width,
                                                                compactLayout: data.compact })
        const bubble = findChild(row, "messageBubble")
        const play = findChild(row, "voicePlay")
        const controlsY = play.mapToItem(bubble, 0, 0).y
        const restHeight = bubble.height
        compare(findChild(row, "voicePlaybackFailure"), null)
        row.voicePlaybackFailure = noOutput
        const line = findChild(row, "voicePlaybackFailure")
        verify(line && line.visible)
        compare(row.voiceFailurePlace, data.place)
        compare(line.text, noOutput)
        compare(String(line.color), "#d84a4a")
        verify(!line.truncated && line.contentWidth <= line.width + 0.5, "whole")
        compare(play.mapToItem(bubble, 0, 0).y, controlsY)
        const time = findChild(row, "metadataTime")
        if (data.place === "lines") {
            verify(line.lineCount > 1)
            compare(bubble.height, restHeight + line.implicitHeight + 6)
        } else {
            compare(line.lineCount, 1)
            compare(bubble.height, restHeight, "the bubble keeps its height")
        }
        compare(time.visible, data.place !== "strip")
        const b = sceneRect(bubble), l = sceneRect(line)
        verify(l.x >= b.x && l.x + l.width <= b.x + b.width + 0.5 && l.y >= b.y && l.y + l.height <= b.y + b.height + 0.5,
               "inside the bubble")
        for (const name of ["voicePlay", "voiceWaveform", "voiceLabel", "voiceDuration", "voiceSpeed"])
            verify(!overlaps(sceneRect(findChild(row, name)), l), "clear of " + name)
        if (time.visible) verify(!overlaps(sceneRect(time), l), "clear of the time")
        // A failed transcription keeps its own line below the controls, apart from this one.
        failIndex(0, noRussian)
        const transcription = findChild(row, "voiceTranscriptFailure")
        compare(transcription.text, noRussian)
        verify(!overlaps(sceneRect(transcription), sceneRect(line)))
        compare(play.mapToItem(bubble, 0, 0).y, controlsY)
        row.voicePlaybackFailure = ""
        compare(row.voiceFailurePlace, "")
        tryVerify(() => findChild(row, "voicePlaybackFailure") === null)
        verify(time.visible)
        compare(bubble.height, restHeight + transcription.implicitHeight + 14)
    }
}

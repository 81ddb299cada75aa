import QtQuick
import Quoralin.Orvik

// Counts the window's recordingElapsedMs up by 100 ms steps while a voice note records.
Timer {
    id: clock
    required property ChatBackend backend
    // The window: it holds recordingElapsedMs.
    required property var host

    interval: 100
    repeat: true
    running: clock.backend.recording === true
    onTriggered: clock.host.recordingElapsedMs += 100
}

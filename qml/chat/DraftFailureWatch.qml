import QtQuick
import Quoralin.Orvik

// Tells once per episode, in the status line, that the draft saver cannot write to disk. The
// backend tells of each change of the saver's failure flag; nothing is polled.
QtObject {
    id: watch
    required property ChatBackend backend
    property bool reported: false

    function checkDraftFailure() {
        const failed = watch.backend.draft_save_failing === true
        if (failed && !watch.reported)
            watch.backend.status = WindowText.pick(watch.backend.language,
                "Черновик пока не сохранён на диск. Проверьте свободное место.",
                "Draft has not been saved to disk. Check available space.")
        watch.reported = failed
    }

    readonly property Connections connection: Connections {
        target: watch.backend
        enabled: watch.backend.activated === true
        function onDraft_save_failingChanged() { watch.checkDraftFailure() }
    }
    // A failure from before the activation is told once the watch starts.
    readonly property bool watched: watch.backend.activated === true
    onWatchedChanged: if (watch.watched) watch.checkDraftFailure()
}

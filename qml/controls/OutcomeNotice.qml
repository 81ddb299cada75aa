// The end of what the person started, shown where they are looking: a failure in the danger
// colours, a success the person waited for in the calm ones. A strip of its own in the layout,
// so it covers nothing; it wraps a long text, stays long enough to be read and goes on a click.
// A newer report takes its place. `suppressed`: another view shows the reports meanwhile.
import QtQuick
import QtQuick.Layouts
import Quoralin.Orvik

Item {
    id: notice

    required property ChatBackend backend
    property bool suppressed: false

    property string text: ""
    property bool failed: false
    readonly property bool shown: text !== "" && !suppressed
    readonly property alias hideTimer: hideTimer
    // Rendered as it shows, so a switch of language reaches a strip already on screen.
    readonly property string shownText: backend.shown_text(text, backend.language)

    // About a reader's pace, never shorter than a glance, never staying for good.
    function readingTime(value, isFailure) {
        const base = isFailure ? 6000 : 3500
        return Math.min(15000, base + 60 * String(value).length)
    }
    function show(value, isFailure) {
        text = value
        failed = isFailure
        hideTimer.interval = readingTime(value, isFailure)
        hideTimer.restart()
    }
    function dismiss() {
        hideTimer.stop()
        text = ""
    }
    // A failure is old news once the person's next message has gone into the queue.
    function dismissFailure() {
        if (failed)
            dismiss()
    }

    objectName: "outcomeNotice"
    visible: shown
    Layout.fillWidth: true
    implicitHeight: shown ? Math.max(40, label.implicitHeight + 20) : 0
    Layout.preferredHeight: implicitHeight

    Accessible.role: Accessible.AlertMessage
    Accessible.name: shownText

    Connections {
        target: notice.backend
        function onOutcomeReported(value, isFailure) { if (!notice.suppressed) notice.show(value, isFailure) }
    }
    // Hidden by another view, a report is not kept for later: it is no longer news.
    onSuppressedChanged: if (suppressed) dismiss()

    Timer { id: hideTimer; onTriggered: notice.text = "" }

    Rectangle {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 4
        anchors.bottomMargin: 4
        radius: 8
        color: notice.failed ? (Theme.dark ? "#301f24" : "#FBE9EA") : (Theme.dark ? "#16302a" : "#E6F4EC")
        border.width: 1
        border.color: notice.failed ? (Theme.dark ? "#74414a" : "#E3A3A8") : (Theme.dark ? "#2f6b55" : "#9ccfb0")

        Text {
            id: label
            objectName: "outcomeText"
            anchors.verticalCenter: parent.verticalCenter
            x: 14
            width: parent.width - 28
            text: notice.shownText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.textPrimary
            font.family: Typography.family
            font.pixelSize: 14
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: notice.dismiss()
        }
    }
}

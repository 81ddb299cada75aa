// The window members the conversation pane reads and writes, for tests without Main.
import QtQml
import Quoralin.Orvik

QtObject {
    property var backend
    property bool showMessageSearch: false
    property bool messageSearchFuzzy: false
    property int callSeconds: 0
    property bool compactLayout: false
    property int contentGutter: compactLayout ? 12 : 20
    property int attachmentSaveIndex: -1
    property string editMessageEventId: ""
    property string deleteMessageEventId: ""
    property real voiceSpeed: 1.0
    property var copies: []
    property var voiceCalls: []

    function chatTitle(value) { return WindowText.chatTitle(value, backend ? backend.language : "ru") }
    function copyText(value) { copies.push(value) }
    function toggleVoice(index) { voiceCalls.push(["toggle", index]) }
    function seekVoice(index, fraction) { voiceCalls.push(["seek", index, fraction]) }
    function cycleVoiceSpeed() { voiceCalls.push(["speed"]) }
}

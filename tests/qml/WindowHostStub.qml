import QtQml

// The window state that the main-window views read and write, for tests that build a
// view alone against FakeChatBackend.
QtObject {
    property real width: 1180
    property real height: 760
    property bool contactsOnly: false
    property bool showNewChat: false
    property bool newChatIsGroup: false
    property int callSeconds: 0
    property int recordingElapsedMs: 0
    property string previousCallPhase: "idle"
    property int activationStep: 0
    property real voiceSpeed: 1.0
    property string deleteMessageEventId: ""
    property bool showMessageSearch: false
    property var copied: []
    function copyText(value) { copied.push(value) }
}

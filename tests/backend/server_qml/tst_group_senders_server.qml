import QtQuick
import QtTest
import Quoralin.Orvik
import Quoralin.Lab

// A group of three real backends through the real server, shown in the conversation pane of
// one of them: who wrote each incoming run is named above its first bubble, by the name given
// to the sender's direct chat, else by a short id.
TestCase {
    id: testCase
    name: "GroupSendersOverServer"
    width: 1180
    height: 760
    visible: true
    when: windowShown

    readonly property int waitMs: 30000

    Component { id: backendComponent; LabBackend {} }
    Component {
        id: stageComponent
        Item {
            id: stage
            anchors.fill: parent
            property var backend
            property alias pane: pane
            Rectangle { anchors.fill: parent; color: Theme.surface0 }
            QtObject {
                id: host
                property var backend: stage.backend
                property bool showMessageSearch: false
                property bool messageSearchFuzzy: false
                property int callSeconds: 0
                property bool compactLayout: stage.width < 900
                property int contentGutter: compactLayout ? 12 : 20
                property int attachmentSaveIndex: -1
                property string editMessageEventId: ""
                property string deleteMessageEventId: ""
                property real voiceSpeed: 1.0
                function chatTitle(value) { return WindowText.chatTitle(value, backend ? backend.language : "ru") }
                function copyText(value) {}
                function toggleVoice(index) {}
                function seekVoice(index, fraction) {}
                function cycleVoiceSpeed() {}
            }
            ConversationPane { id: pane; anchors.fill: parent; backend: stage.backend; host: host }
            // The window's link between the backend's rows and the pane's model.
            Connections {
                target: stage.backend
                function onMessage_revisionChanged() { pane.updateMessageRows() }
            }
            Component.onCompleted: pane.updateMessageRows()
        }
    }

    function member(name) {
        verify(lab.newDevice())
        const b = backendComponent.createObject(testCase)
        verify(b !== null)
        b.activate(lab.invite(), name)
        tryCompare(b, "activated", true, waitMs)
        b.start_sync()
        tryCompare(b, "status", "E2EE-синхронизация активна", waitMs)
        return b
    }
    function selectTitled(b, title) {
        tryVerify(function() {
            for (let i = 0; i < b.conversation_count; ++i)
                if (b.conversation_title_at(i) === title) {
                    b.select_conversation(i)
                    return b.selected_title === title
                }
            return false
        }, waitMs, "no chat " + title)
    }
    function indexOfText(b, text) {
        for (let i = 0; i < b.message_count; ++i)
            if (b.message_at(i) === text) return i
        return -1
    }
    function send(b, text) {
        verify(b.send_message(text))
        tryCompare(b, "status", "Сообщение доставлено в облако", waitMs)
    }
    // The names the pane shows, top to bottom, with the bubble under each.
    function shownNames(pane) {
        const list = findChild(pane, "messages")
        const out = []
        const rows = list.contentItem.children
        for (let i = 0; i < rows.length; ++i) {
            const row = rows[i]
            const label = findChild(row, "senderName")
            if (label && label.visible && row.visible)
                out.push({ y: row.y + label.y, text: label.text, label: label, bubble: findChild(row, "messageBubble") })
        }
        out.sort(function(a, b) { return a.y - b.y })
        return out
    }

    function init() { Theme.reducedMotion = true }
    function cleanup() { Theme.reducedMotion = false }

    function test_incoming_group_runs_name_their_sender() {
        const anna = member("Анна"), boris = member("Борис"), vera = member("Вера")
        anna.create_direct(boris.device_id, "Боря")
        tryCompare(anna, "chat_creation_state", "succeeded", waitMs)
        anna.create_group(boris.device_id + "," + vera.device_id, "Команда")
        tryCompare(anna, "busy", false, waitMs)
        compare(anna.chat_creation_state, "succeeded")
        selectTitled(anna, "Команда")
        // The pane follows the rows as they come, as the window does.
        const stage = createTemporaryObject(stageComponent, testCase, { backend: anna })
        send(anna, "всем привет")
        for (const b of [boris, vera]) {
            selectTitled(b, "Команда")
            tryVerify(function() { return indexOfText(b, "всем привет") >= 0 }, waitMs)
        }
        send(boris, "раз")
        send(boris, "два")
        send(vera, "три")
        tryVerify(function() { return indexOfText(anna, "три") >= 0 && indexOfText(anna, "два") >= 0 }, waitMs)

        for (const size of [[1180, 760], [780, 520]]) {
            testCase.width = size[0]
            testCase.height = size[1]
            waitForRendering(stage)
            tryVerify(function() { return shownNames(stage.pane).length === 2 }, waitMs)
            const names = shownNames(stage.pane)
            compare(names.map(function(n) { return n.text }), ["Боря", vera.device_id.substring(0, 8)])
            for (const n of names) {
                const labelBottom = n.label.mapToItem(stage, 0, n.label.height).y
                verify(labelBottom <= n.bubble.mapToItem(stage, 0, 0).y, "the name stays above its bubble")
                verify(n.label.contentWidth <= n.label.width, "the name is not cut")
            }
            for (const language of ["ru", "en"]) {
                anna.update_language(language)
                waitForRendering(stage)
                grabImage(stage).save(lab.shotPath("group-senders-" + size[0] + "-" + language))
            }
            anna.update_language("ru")
        }
        for (const b of [anna, boris, vera]) b.destroy()
    }
}

import QtQuick
import QtQuick.Controls
import QtMultimedia
import QtTest
import Quoralin.Orvik
import Quoralin.Testing

TestCase {
    id: testCase
    name: "RootPopups"
    width: 900
    height: 600
    visible: true
    when: windowShown

    Component { id: fakeComponent; FakeChatBackend { activated: true } }
    Component { id: hostComponent; WindowHostStub {} }
    Component {
        id: stageComponent
        Item {
            id: stage
            anchors.fill: parent
            property var backend
            property var host
            property alias deletePopup: deletePopup
            property alias menu: menu
            property alias rename: rename
            property alias viewer: viewer
            property alias searchField: searchField
            TextInput { id: searchField; width: 100; height: 20; text: "old query" }
            DeleteMessagePopup { id: deletePopup; backend: stage.backend; host: stage.host }
            RenameDialog { id: rename; backend: stage.backend }
            ChatMenu { id: menu; backend: stage.backend; host: stage.host; renameDialog: rename; searchInput: searchField }
            MediaViewer { id: viewer; backend: stage.backend }
        }
    }

    property var backend
    property var host
    property var stage

    function init() {
        Theme.reducedMotion = true
        backend = createTemporaryObject(fakeComponent, testCase)
        host = createTemporaryObject(hostComponent, testCase)
        stage = createTemporaryObject(stageComponent, testCase, { backend: backend, host: host })
    }

    function cleanup() {
        stage.destroy()
        wait(0)
        Theme.reducedMotion = false
    }

    function openAndWait(popup) {
        popup.open()
        tryCompare(popup, "opened", true)
    }

    function test_delete_confirmation() {
        const popup = stage.deletePopup
        host.deleteMessageEventId = "evt-1"
        openAndWait(popup)
        compare(popup.x, Math.round((900 - 360) / 2))
        compare(popup.y, Math.round((600 - 178) / 2))
        keyClick(Qt.Key_Escape)
        tryCompare(popup, "visible", false)
        compare(backend.calls.length, 0)
        compare(host.deleteMessageEventId, "evt-1")

        openAndWait(popup)
        mouseClick(findChild(popup.contentItem, "deleteCancel"))
        tryCompare(popup, "visible", false)
        compare(backend.calls.length, 0)

        openAndWait(popup)
        host.deleteMessageEventId = "evt-2"
        mouseClick(findChild(popup.contentItem, "deleteConfirm"))
        compare(backend.lastCall("delete_message_by_id").args, ["evt-2"])
        compare(host.deleteMessageEventId, "")
        tryCompare(popup, "visible", false)
    }

    function menuEntry(action) { return findChild(stage.menu.contentItem, "menu_" + action) }

    function test_chat_menu_search_and_copy() {
        const menu = stage.menu
        openAndWait(menu)
        compare(menu.x, 900 - 260 - 22)
        compare(menu.height, 152)
        mouseClick(menuEntry("search"))
        tryCompare(menu, "visible", false)
        verify(host.showMessageSearch)
        verify(stage.searchField.activeFocus)
        compare(stage.searchField.text, "old query")

        openAndWait(menu)
        mouseClick(menuEntry("copy"))
        tryCompare(menu, "visible", false)
        compare(host.copied, [])
        backend.selected_peer_id = "4f1c0000-0000-4000-8000-000000000001"
        openAndWait(menu)
        const copy = menuEntry("copy")
        copy.forceActiveFocus()
        keyClick(Qt.Key_Return)
        compare(host.copied, ["4f1c0000-0000-4000-8000-000000000001"])
        backend.language = "en"
        compare(menuEntry("copy").accessibleName, "Copy UUID")
    }

    // A direct chat's menu leads with the safety code; before the first message it says when
    // the code comes; a group (no peer) has none.
    function test_chat_menu_safety_code() {
        const menu = stage.menu
        openAndWait(menu)
        const block = findChild(menu.contentItem, "safetyCodeBlock")
        verify(!block.visible)
        compare(menu.height, 152)
        menu.close()
        tryCompare(menu, "visible", false)

        backend.selected_peer_id = "4f1c0000-0000-4000-8000-000000000001"
        openAndWait(menu)
        const label = findChild(menu.contentItem, "safetyCodeLabel")
        const code = findChild(menu.contentItem, "safetyCodeText")
        verify(block.visible)
        compare(label.text, "Код безопасности")
        compare(code.text, "Появится после первого сообщения")
        verify(menu.height > 152)

        backend.safety_code = "0a1b 2c3d 4e5f 6071 8293 a4b5"
        compare(code.text, "0a1b 2c3d 4e5f 6071 8293 a4b5")
        compare(code.lineCount, 1)
        verify(code.width <= block.width)
        verify(label.y + label.height <= code.y)
        backend.language = "en"
        compare(label.text, "Safety code")
        backend.safety_code = ""
        compare(code.text, "Shown after the first message")
        // The entries below still answer.
        mouseClick(menuEntry("copy"))
        compare(host.copied, ["4f1c0000-0000-4000-8000-000000000001"])
    }

    // Each kind of chat offers only what works there: the notes have no contact to rename or
    // copy, a group no one peer (it is renamed as a group).
    function test_chat_menu_entries_by_kind_data() {
        return [
            { tag: "direct", kind: "direct", actions: ["search", "rename", "copy"], rename: "Переименовать контакт" },
            { tag: "group", kind: "group", actions: ["search", "rename"], rename: "Переименовать группу" },
            { tag: "notes", kind: "notes", actions: ["search"], rename: "" },
        ]
    }

    function test_chat_menu_entries_by_kind(data) {
        backend.selected_kind = data.kind
        const menu = stage.menu
        openAndWait(menu)
        compare(menu.entries.map(function(e) { return e.action }), data.actions)
        for (const action of ["search", "rename", "copy"])
            compare(menuEntry(action) !== null, data.actions.indexOf(action) >= 0, action)
        if (data.rename !== "") compare(menuEntry("rename").accessibleName, data.rename)
        verify(menu.height >= menu.contentItem.implicitHeight)
    }

    // The notes were never anywhere else: their deletion says so.
    function test_delete_texts_by_kind() {
        const popup = stage.deletePopup
        openAndWait(popup)
        const line = findChild(popup.contentItem, "deleteConsequence")
        compare(line.text, "Оно исчезнет из чата у всех участников.")
        backend.selected_kind = "notes"
        compare(line.text, "Заметка исчезнет с этого устройства.")
        waitForItemPolished(line.parent)
        const confirmAt = findChild(popup.contentItem, "deleteConfirm").mapToItem(line.parent, 0, 0).y
        verify(line.y + line.height <= confirmAt, line.y + "+" + line.height + " > " + confirmAt)
        backend.language = "en"
        compare(line.text, "The note will be removed from this device.")
    }

    function test_rename_flow() {
        const menu = stage.menu
        const dialog = stage.rename
        dialog.renameInput.text = "typed before"
        backend.selected_title = "Чат 0a1b2c3d"
        openAndWait(menu)
        mouseClick(menuEntry("rename"))
        tryCompare(dialog, "opened", true)
        // A chat without a name of its own: the field starts empty, hinting the shown title.
        compare(dialog.renameInput.text, "")
        compare(dialog.renameInput.placeholderText, "Без названия")
        dialog.close()
        tryCompare(dialog, "visible", false)
        backend.selected_title = "Анна Смирнова"
        openAndWait(menu)
        mouseClick(menuEntry("rename"))
        tryCompare(dialog, "opened", true)
        compare(dialog.renameInput.text, "Анна Смирнова")

        const save = findChild(dialog.contentItem, "renameSave")
        dialog.renameInput.text = "   "
        verify(!save.enabled)
        dialog.renameInput.forceActiveFocus()
        keyClick(Qt.Key_Return)
        compare(backend.countOf("rename_selected_conversation"), 0)
        verify(dialog.opened)

        dialog.renameInput.text = "  Анна  "
        keyClick(Qt.Key_Enter)
        compare(backend.countOf("rename_selected_conversation"), 0, "keypad Enter does not submit")
        keyClick(Qt.Key_Return)
        compare(backend.lastCall("rename_selected_conversation").args, ["Анна"])
        tryCompare(dialog, "visible", false)

        openAndWait(dialog)
        dialog.renameInput.text = "Борис"
        mouseClick(save)
        compare(backend.lastCall("rename_selected_conversation").args, ["Борис"])
    }

    // A video plays in the viewer and its frames reach the screen, drawn by this renderer.
    function test_media_viewer_shows_the_frames_of_a_video() {
        const viewer = stage.viewer
        backend.media_viewer_kind = "video"
        backend.media_viewer_name = "red-clip.webm"
        backend.media_viewer_source = Qt.resolvedUrl("data/red-clip.webm")
        backend.media_viewer_open = true
        openAndWait(viewer)
        tryVerify(function () { return viewer.mediaPlayer !== null })
        tryCompare(viewer.mediaPlayer, "playbackState", MediaPlayer.PlayingState, 5000)
        // The clip is one red; the view keeps its 4:3 inside the viewer's 804 x 504, centred.
        tryVerify(function () {
            const centre = grabImage(viewer.contentItem).pixel(viewer.width / 2, viewer.height / 2)
            return centre.r > 0.7 && centre.g < 0.3 && centre.b < 0.3
        }, 5000, "the centre of the video is red")
        const side = grabImage(viewer.contentItem).pixel(60, viewer.height / 2)
        verify(side.r < 0.3, "beside a 4:3 video in a wider viewer the background shows")
        viewer.close()
        tryCompare(viewer, "visible", false)
        compare(viewer.mediaPlayer, null)
    }

    function test_media_viewer_closes_backend_state_once() {
        const viewer = stage.viewer
        backend.media_viewer_kind = "image"
        backend.media_viewer_name = "photo.png"
        backend.media_viewer_source = Theme.iconRoot + "x.svg"
        backend.reply("close_attachment_viewer", function () { backend.media_viewer_open = false })
        backend.media_viewer_open = true
        openAndWait(viewer)
        compare(viewer.width, 900)
        verify(findChild(viewer.contentItem, "viewerImage").visible)
        keyClick(Qt.Key_Escape)
        tryCompare(viewer, "visible", false)
        compare(backend.countOf("close_attachment_viewer"), 1)

        // Closed by the backend: the viewer does not call back.
        backend.media_viewer_open = true
        openAndWait(viewer)
        backend.media_viewer_open = false
        viewer.close()
        tryCompare(viewer, "visible", false)
        compare(backend.countOf("close_attachment_viewer"), 1)
    }

    Component {
        id: voiceComponent
        VoiceControl {}
    }
    Component {
        id: playerComponent
        QtObject {
            property int playbackState: MediaPlayer.StoppedState
            property string source: ""
            property int duration: 0
            property int position: 0
            property real playbackRate: 1.0
            property var log: []
            function play() { playbackState = MediaPlayer.PlayingState; log.push("play") }
            function pause() { playbackState = MediaPlayer.PausedState; log.push("pause") }
            function stop() { playbackState = MediaPlayer.StoppedState; log.push("stop") }
            function setPosition(value) { position = value }
        }
    }

    function test_voice_notes() {
        const player = createTemporaryObject(playerComponent, testCase)
        const voice = createTemporaryObject(voiceComponent, testCase, { backend: backend, host: host, player: player })
        backend.reply("play_voice", function (i) { backend.voice_player_index = i })
        voice.toggle(3)
        voice.toggle(5)
        compare(player.log, ["stop", "stop"])
        compare(backend.countOf("play_voice"), 2)
        backend.voice_player_source = "file:///cache/5.ogg"
        voice.sourceArrived()
        compare(player.playbackState, MediaPlayer.PlayingState)
        voice.toggle(5)
        compare(player.playbackState, MediaPlayer.PausedState)
        voice.toggle(5)
        compare(player.playbackState, MediaPlayer.PlayingState)
        compare(backend.countOf("play_voice"), 2)

        voice.seek(5, 0.5)
        compare(player.position, 0, "no duration yet")
        player.duration = 10000
        voice.seek(5, 1.7)
        compare(player.position, 10000)
        voice.seek(5, -0.2)
        compare(player.position, 0)
        voice.seek(3, 0.5)
        compare(player.position, 0, "another note is not loaded")

        const speeds = []
        for (let i = 0; i < 4; ++i) { voice.cycleSpeed(); speeds.push(host.voiceSpeed) }
        compare(speeds, [1.5, 2.0, 1.0, 1.5])
        host.voiceSpeed = 1.25
        voice.cycleSpeed()
        compare(host.voiceSpeed, 1.0)
        compare(player.playbackRate, 1.0)
    }

    // The backend names the loaded note by its index alone: another note's failed load names
    // none, and older history paged in moves the index. A press on the note whose file the
    // player holds plays it at once (the backend hands over that same file without a change),
    // and names it the loaded note again.
    function test_voice_note_held_under_another_index() {
        const player = createTemporaryObject(playerComponent, testCase)
        const voice = createTemporaryObject(voiceComponent, testCase, { backend: backend, host: host, player: player })
        backend.reply("play_voice", function (i) { backend.voice_player_index = i })
        backend.reply("message_event_id", i => i === 5 || i === 55 ? "note-b" : "note-" + i)
        voice.toggle(5)
        backend.voice_player_source = player.source = "file:///cache/voice-note-b.wav"
        voice.sourceArrived()
        compare(player.playbackState, MediaPlayer.PlayingState)
        player.log = []

        // Another note fails to load: the player was stopped for it, and the backend names none.
        voice.toggle(7)
        backend.voice_player_index = -1
        voice.toggle(5)
        compare(player.playbackState, MediaPlayer.PlayingState, "the held note plays on its first press")
        compare(backend.voice_player_index, 5)
        compare(player.log, ["stop", "play"])

        // Older history moved it to 55: the press there pauses and resumes it, as the loaded note.
        voice.toggle(55)
        compare(player.playbackState, MediaPlayer.PlayingState)
        compare(backend.voice_player_index, 55)
        voice.toggle(55)
        compare(player.playbackState, MediaPlayer.PausedState)
        compare(backend.countOf("play_voice"), 4)
        // Another note is no held one.
        voice.toggle(8)
        compare(player.playbackState, MediaPlayer.StoppedState)
        compare(backend.lastCall("play_voice").args, [8])
    }
}

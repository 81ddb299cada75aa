import QtQuick
import QtTest
import Quoralin.Orvik

// The window's voice player with the real backend and player: the backend marks the pressed
// note at once and hands over its decrypted file later, and that hand-over starts the note it
// brought, whatever was loaded before. (No sound server answers here: a start is seen in the
// player's state, before its stream finds no output.)
TestCase {
    id: testCase
    name: "MainVoice"

    property var window: null
    QtObject { id: appearance; property bool dark: false }
    readonly property int playingState: 1 // MediaPlayer.PlayingState
    readonly property string noteA: Qt.resolvedUrl("data/voice-a.wav").toString()
    readonly property string noteB: Qt.resolvedUrl("data/voice-b.wav").toString()

    function init() {
        const component = Qt.createComponent("qrc:/qt/qml/Quoralin/Orvik/qml/Main.qml")
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(null, { visible: false, appearance: appearance })
        verify(window !== null)
    }

    function cleanup() {
        window.destroy()
        window = null
        wait(0)
    }

    // What play_voice and its worker do, in their order.
    function handOver(index, file) {
        window.chatBackend.voice_player_index = index
        window.chatBackend.voice_player_source = file
    }

    function test_each_new_note_starts_with_its_own_file() {
        handOver(3, noteA)
        const player = window.voicePlayer
        compare(player.source, noteA)
        compare(player.playbackState, playingState, "the first note starts")
        player.stop()

        handOver(5, noteB)
        compare(player.source, noteB)
        compare(player.playbackState, playingState, "another note starts on its own file")
        player.stop()

        // Back to the first: a third note, as far as the player knows.
        handOver(3, noteA)
        compare(player.source, noteA)
        compare(player.playbackState, playingState, "a note played before starts again")
    }
}

import QtQuick
import Quoralin.Orvik

// Voice-note playback logic over one player; `host` holds voiceSpeed.
QtObject {
    id: control
    required property ChatBackend backend
    required property var host
    property var player: null

    readonly property var speeds: [1.0, 1.5, 2.0]
    // MediaPlayer.PlayingState, named here so the media module loads only with the player.
    readonly property int playingState: 1

    function loaded(index) {
        return backend.voice_player_index === index && backend.voice_player_source !== ""
    }
    // The note whose file the player holds, by its event id: its index moves when older history
    // comes in, and a failed load of another note leaves the backend naming none, while the
    // backend hands over the same file again without a change to start it.
    property string heldEventId: ""
    function holds(index) {
        return heldEventId !== "" && player.source === backend.voice_player_source
            && backend.message_event_id(index) === heldEventId
    }

    function toggle(index) {
        if (!player) return
        if (loaded(index)) {
            if (player.playbackState === playingState) player.pause()
            else player.play()
            return
        }
        if (holds(index)) {
            // Named the loaded note again; its file is in the player already.
            backend.play_voice(index)
            player.playbackRate = host.voiceSpeed
            player.play()
            return
        }
        player.stop()
        backend.play_voice(index)
    }

    function seek(index, fraction) {
        if (!player || !loaded(index) || !(player.duration > 0)) return
        const f = Math.max(0, Math.min(1, Number(fraction)))
        player.setPosition(Math.round(f * player.duration))
    }

    function cycleSpeed() {
        let next = 1.0
        for (let i = 0; i < speeds.length; ++i) {
            if (Math.abs(speeds[i] - host.voiceSpeed) <= 0.01) {
                next = speeds[(i + 1) % speeds.length]
                break
            }
        }
        host.voiceSpeed = next
        if (player) player.playbackRate = next
    }

    // A new file of the loaded note starts playing at the current speed.
    function sourceArrived() {
        if (!player || backend.voice_player_source === "") return
        heldEventId = backend.voice_player_index >= 0 ? backend.message_event_id(backend.voice_player_index) : ""
        player.playbackRate = host.voiceSpeed
        player.play()
    }
}

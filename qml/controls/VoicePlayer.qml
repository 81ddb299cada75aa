import QtQuick
import Quoralin.Orvik

// The window's voice-note player. Made by its file only when a note is really played. Each
// play opens a new stream on the output that is the default then, so an output that changed,
// went away or came back at another rate does not leave the note silent; when nothing can
// play, `failure` says why and the place does not move. `host` holds voiceSpeed.
VoiceNotePlayer {
    required property var host

    source: backend.voice_player_source
    playbackRate: host.voiceSpeed
    // The backend's voice volume in per cent, at most full.
    volume: Math.min(1.0, backend.voice_volume / 100.0)
}

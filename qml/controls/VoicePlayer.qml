import QtQuick
import QtMultimedia

// The window's voice-note player. Made by its file only when a note is really played: the
// media module loads with it, and creating a player without a sound server can take the
// whole process down on some back-ends. `host` holds voiceSpeed.
MediaPlayer {
    required property var backend
    required property var host

    source: backend.voice_player_source
    playbackRate: host.voiceSpeed
    audioOutput: AudioOutput { volume: Math.min(1.0, backend.voice_volume / 100.0) }
}

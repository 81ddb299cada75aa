import QtQuick
import Quoralin.Orvik

// Asks for the selected direct chat's presence every ten seconds, and at once when a chat is
// selected, while the device is activated.
Timer {
    id: poll
    required property ChatBackend backend

    interval: 10000
    repeat: true
    triggeredOnStart: true
    running: poll.backend.activated === true && poll.backend.selected_peer_id !== ""
    onTriggered: poll.backend.refresh_presence()
}

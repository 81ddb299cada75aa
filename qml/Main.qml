import QtQuick
import QtQuick.Controls
import Quoralin.Orvik

ApplicationWindow {
    id: window
    width: 1180
    height: 760
    minimumWidth: 720
    minimumHeight: 480
    visible: true
    title: "Quoralin"
    color: "#101418"

    ChatBackend {
        id: backend
        Component.onCompleted: {
            backend.check_server()
            backend.start_sync()
        }
    }

    Label {
        anchors.centerIn: parent
        text: "Quoralin"
        color: "#e8edf2"
        font.pixelSize: 28
    }
}

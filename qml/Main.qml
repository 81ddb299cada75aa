import QtQuick
import QtQuick.Controls

ApplicationWindow {
    id: window
    width: 1180
    height: 760
    minimumWidth: 720
    minimumHeight: 480
    visible: true
    title: "Quoralin"
    color: "#101418"

    Label {
        anchors.centerIn: parent
        text: "Quoralin"
        color: "#e8edf2"
        font.pixelSize: 28
    }
}

import QtQuick
import QtQuick.Window

// scripts/screenshot OUT.png tests/qml/screens/MessageRowsLight.qml: every kind of message row in
// the light theme, oldest on the left, newest on the right. MessageRows.qml: the dark theme.
Window {
    width: 1280
    height: 800
    visible: true
    color: "black"
    Row {
        MessageGallery { dark: false; width: 640 }
        MessageGallery { dark: false; width: 640; atEnd: true }
    }
}

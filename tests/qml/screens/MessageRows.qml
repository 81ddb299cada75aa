import QtQuick
import QtQuick.Window

// scripts/screenshot OUT.png tests/qml/screens/MessageRows.qml: every kind of message row in
// the dark theme, oldest on the left, newest on the right. MessageRowsLight.qml: the light theme.
Window {
    width: 1280
    height: 800
    visible: true
    color: "black"
    Row {
        MessageGallery { dark: true; width: 640 }
        MessageGallery { dark: true; width: 640; atEnd: true }
    }
}

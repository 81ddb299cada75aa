import QtQuick
import QtQuick.Window

// scripts/screenshot OUT.png tests/qml/screens/MainListLight.qml
Window {
    width: 1180
    height: 760
    visible: true
    MainScreen { dark: false; call: "none" }
}

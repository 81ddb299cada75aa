import QtQuick
import QtQuick.Window

// scripts/screenshot OUT.png tests/qml/screens/MainCallActive.qml
Window {
    width: 1180
    height: 760
    visible: true
    MainScreen { dark: true; call: "active" }
}

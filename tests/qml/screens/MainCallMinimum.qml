import QtQuick
import QtQuick.Window

// scripts/screenshot OUT.png tests/qml/screens/MainCallMinimum.qml: the call card at the
// window's minimum size, controls inside the card.
Window {
    width: 780
    height: 520
    visible: true
    MainScreen { dark: true; call: "active"; width: 780; height: 520 }
}

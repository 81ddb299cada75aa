import QtQuick

// A clickable area that is also a focusable, accessible button. Only the main Return key
// activates it: the keypad's Enter passes on to the parent items.
MouseArea {
    id: area
    required property string accessibleName
    signal activated()

    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: accessibleName
    Accessible.onPressAction: if (enabled) area.activated()

    onClicked: area.activated()

    Keys.onPressed: function (event) {
        if (area.enabled && (event.key === Qt.Key_Space || event.key === Qt.Key_Return)) {
            event.accepted = true
            area.activated()
        }
    }
}

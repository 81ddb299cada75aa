pragma Singleton
import QtQml
import QtQuick
import Quoralin.Orvik

// The palette of the window. Main binds `dark` and `reducedMotion`; every region and
// shared control reads the tokens from here, so a theme switch reaches them all at once.
QtObject {
    id: theme

    property bool dark: true
    property bool reducedMotion: false

    readonly property color surface0: dark ? "#0E1621" : "#DCE6EE"
    readonly property color surface1: dark ? "#17212B" : "#FFFFFF"
    readonly property color surface2: dark ? "#202B36" : "#F2F5F7"
    readonly property color surface3: dark ? "#2B5278" : "#E2F1FF"
    readonly property color line: dark ? "#2B3946" : "#DCE3E8"
    readonly property color textPrimary: dark ? "#F0F3F5" : "#17212B"
    readonly property color textSecondary: dark ? "#91A3B4" : "#6F8192"
    readonly property color accent: dark ? "#3390EC" : "#3390EC"
    readonly property color accentForeground: dark ? "#FFFFFF" : "#FFFFFF"
    readonly property color accentDark: dark ? "#2785DA" : "#2785DA"
    readonly property color success: "#2CA45C"
    readonly property color danger: "#D84A4A"
    readonly property color outgoing: dark ? "#2B5278" : "#E2F1FF"
    readonly property color incoming: dark ? "#202B36" : "#FFFFFF"

    // Colours handed to the message delegates beside the tokens.
    readonly property color raised: dark ? "#18253A" : "#FFFFFF"
    readonly property color outgoingMetadata: dark ? "#BED4E8" : "#465D72"
    readonly property color accentSoft: dark ? "#203C55" : "#E8F3FD"
    readonly property color mediaOutline: dark ? "#1AFFFFFF" : "#1A000000"
    // A link in a message body: at least 4.5:1 on both bubble colours of its theme.
    readonly property color link: dark ? "#A9D4FF" : "#1565C0"

    readonly property string iconRoot: "qrc:/qt/qml/Quoralin/Orvik/qml/assets/icons/"
    readonly property string pulseIconRoot: "qrc:/qt/qml/Quoralin/Orvik/qml/assets/pulse/"
    readonly property int composerIconSize: 22
    readonly property int headerIconSize: 22

    function headerIcon(name) {
        return dark ? pulseIconRoot + name + ".svg" : iconRoot + name + "-light.svg"
    }

    // A conversation's avatar colour follows its id, so it stays when the list reorders and is
    // the same in the list and the header; no id takes the first.
    readonly property var avatarColors: ["#31546d", "#6a4f7d", "#70523f", "#3e6558"]
    function avatarColor(conversationId) {
        const id = String(conversationId || "")
        let hash = 0
        for (let i = 0; i < id.length; ++i)
            hash = (hash * 31 + id.charCodeAt(i)) % 1000003
        return avatarColors[hash % avatarColors.length]
    }

    readonly property MotionPolicy motion: MotionPolicy { reduced: theme.reducedMotion }
}

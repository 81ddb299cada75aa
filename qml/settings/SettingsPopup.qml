import QtQuick
import QtQuick.Controls
import Quoralin.Orvik

// The settings panel in a modal popup that slides in from the window's right edge and
// covers its full height. Openers set `panel.currentPage` first and open second.
Popup {
    id: settingsPopup
    required property ChatBackend backend
    // The window: its size, palette, icon folder and theme.
    required property var host
    readonly property alias panel: settingsPanel
    signal devicesRequested()

    readonly property int slideIn: backend.reduced_motion === true ? 0 : 220
    readonly property int slideOut: backend.reduced_motion === true ? 0 : 180

    modal: true
    focus: true
    width: Math.min(390, 0.92 * host.width)
    height: host.height
    x: host.width - width
    y: 0
    padding: 0
    closePolicy: Popup.CloseOnEscape

    readonly property alias enterSlide: enterSlide
    readonly property alias exitSlide: exitSlide
    enter: Transition {
        NumberAnimation {
            id: enterSlide
            property: "x"
            from: settingsPopup.host.width
            to: settingsPopup.host.width - settingsPopup.width
            duration: settingsPopup.slideIn
            easing.type: Easing.OutCubic
        }
    }
    exit: Transition {
        NumberAnimation {
            id: exitSlide
            property: "x"
            to: settingsPopup.host.width
            duration: settingsPopup.slideOut
            easing.type: Easing.InCubic
        }
    }

    // The slides write x; once they end the popup follows the window's width again.
    function pinToRightEdge() { x = Qt.binding(function () { return settingsPopup.host.width - settingsPopup.width }) }
    onOpened: pinToRightEdge()
    onClosed: pinToRightEdge()

    background: Rectangle { color: "transparent" }

    contentItem: SettingsPanel {
        id: settingsPanel
        objectName: "settingsPanel"
        backend: settingsPopup.backend
        surface1: Theme.surface1
        surface2: Theme.surface2
        lineColor: Theme.line
        primaryColor: Theme.textPrimary
        secondaryColor: Theme.textSecondary
        accentColor: Theme.accent
        iconRoot: Theme.iconRoot
        darkTheme: Theme.dark
        version: BuildInfo.version
        websiteUrl: BuildInfo.websiteUrl
        onCloseRequested: settingsPopup.close()
        onDevicesRequested: settingsPopup.devicesRequested()
    }
}

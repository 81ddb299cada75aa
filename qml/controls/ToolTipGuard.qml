import QtQuick
import QtQuick.Controls
import "ToolTipCover.js" as Cover

// Hides the window's tool tips where a popup lies over them, until it is gone: a dialog that
// opens under the pointer hides the tool tip its opener showed, and a tool tip whose delay ends
// while a dialog is open does not show over it. The shared attached tool tip is watched here; the
// window's own tool tip instances register themselves with ToolTipCover.js.
Item {
    id: guard
    readonly property var shared: ToolTip.toolTip
    readonly property var overlay: Overlay.overlay
    // The overlay's children already watched for showing, hiding and moving.
    property var watched: []

    function check() {
        if (overlay)
            Cover.updateAll(overlay)
    }

    function watchLayers() {
        if (!overlay)
            return
        const children = Cover.childrenOf(overlay)
        for (let i = 0; i < children.length; ++i) {
            if (watched.indexOf(children[i]) >= 0 || Cover.isTipLayer(children[i]))
                continue
            // A popup is placed after it shows, and some slide in.
            const layer = children[i]
            watched.push(layer)
            layer.visibleChanged.connect(guard.check)
            layer.xChanged.connect(guard.check)
            layer.yChanged.connect(guard.check)
            layer.widthChanged.connect(guard.check)
            layer.heightChanged.connect(guard.check)
        }
        watched = watched.filter(function (item) { return children.indexOf(item) >= 0 })
        check()
    }

    Component.onCompleted: {
        Cover.register(shared, true)
        watchLayers()
    }
    // The popups may outlive the guard while the window closes: they must not call back into it.
    Component.onDestruction: {
        for (let i = 0; i < watched.length; ++i) {
            const layer = watched[i]
            if (!layer)
                continue
            layer.visibleChanged.disconnect(guard.check)
            layer.xChanged.disconnect(guard.check)
            layer.yChanged.disconnect(guard.check)
            layer.widthChanged.disconnect(guard.check)
            layer.heightChanged.disconnect(guard.check)
        }
        watched = []
        Cover.unregister(shared)
    }

    Connections {
        target: guard.shared
        function onVisibleChanged() { Cover.update(guard.shared, guard.overlay) }
        function onOpenedChanged() { Cover.update(guard.shared, guard.overlay) }
        function onParentChanged() { Cover.update(guard.shared, guard.overlay) }
    }
    Connections {
        target: guard.overlay
        function onChildrenChanged() { guard.watchLayers() }
    }
}

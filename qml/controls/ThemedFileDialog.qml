// A file dialog whose path bar follows the theme. The non-native dialog paints that bar on a
// plain white box whatever the palette says, so light text sat on white in the dark theme:
// once the dialog shows, the bar's box takes the palette's base colour.
import QtQuick
import QtQuick.Dialogs

FileDialog {
    id: dialog

    onVisibleChanged: {
        if (visible)
            Qt.callLater(paintPathBars)
    }

    function paintPathBars() {
        const window = dialog.parentWindow
        if (!window || !window.contentItem)
            return
        let stack = []
        // Popups live in the window's overlay; the rest of the window is not searched.
        // An application window's contentItem is its content area: the overlay sits beside it.
        let root = window.contentItem
        while (root.parent)
            root = root.parent
        const top = root.children
        for (let i = 0; i < top.length; ++i)
            if (String(top[i]).startsWith("QQuickOverlay"))
                stack.push(top[i])
        while (stack.length > 0) {
            const item = stack.pop()
            // The path bar is the one item with both an up button and a path field.
            if (item.upButton !== undefined && item.textField !== undefined && item.background) {
                const bar = item
                bar.background.color = Qt.binding(function () { return bar.palette.base })
                continue
            }
            const children = item.children
            for (let i = 0; i < children.length; ++i)
                stack.push(children[i])
        }
    }
}

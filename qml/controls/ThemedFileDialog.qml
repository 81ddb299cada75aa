// A file dialog that follows the theme and the window's language. Qt's own non-native dialog
// paints its path bar on a plain white box whatever the palette says, puts a row's date at the
// width of the filter box (over the size when that box is narrow), writes a chosen row in the
// highlight's text colour on a pale tint, and labels its footer in English: once the dialog
// shows, those parts are set right.
import QtQuick
import QtQuick.Dialogs

FileDialog {
    id: dialog

    // The footer's labels; the buttons take acceptLabel and rejectLabel.
    property string filterLabel: ""
    property string fileNameLabel: ""
    // The file lists watched for new rows, and what each runs.
    property var watchedLists: []
    property var watchers: []

    Component.onDestruction: {
        for (let i = 0; i < watchedLists.length; ++i)
            watchedLists[i].contentItem.childrenChanged.disconnect(watchers[i])
    }

    onVisibleChanged: {
        if (visible)
            Qt.callLater(themeParts)
    }

    // Qt's own dialog takes a typed file name only once its field finishes editing, and then as
    // a path without the file scheme; until then its accept button stays disabled, and a
    // folder opened meanwhile drops the name. The name is handed over as it is typed, and
    // chosenFile() reads the destination back as a file URL.
    property var nameFields: []
    function followTypedName(field) {
        if (fileMode !== FileDialog.SaveFile || nameFields.indexOf(field) >= 0)
            return
        nameFields.push(field)
        field.textEdited.connect(function () { if (field.text !== "") field.editingFinished() })
    }
    function fileUrl(path) {
        return "file://" + path.split("/").map(encodeURIComponent).join("/")
    }
    function chosenFile() {
        const chosen = String(selectedFile)
        return chosen.startsWith("/") ? fileUrl(chosen) : chosen
    }

    function themeRow(row) {
        if (row.fileDetailRowWidth === undefined)
            return
        // The date sits at the row's right edge, clear of the size.
        row.fileDetailRowWidth = Qt.binding(function () { return row.width - row.rightPadding })
        // A chosen row stands on a pale tint: its text keeps the text colour.
        row.palette.highlightedText = row.palette.text.toString()
    }

    function themeList(list) {
        const rows = list.contentItem.children
        for (let i = 0; i < rows.length; ++i)
            themeRow(rows[i])
        if (watchedLists.indexOf(list) >= 0)
            return
        const watcher = function () { dialog.themeList(list) }
        watchedLists.push(list)
        watchers.push(watcher)
        list.contentItem.childrenChanged.connect(watcher)
    }

    function themeParts() {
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
            if (item.objectName === "fileNameTextField")
                followTypedName(item)
            if (item.objectName === "fileDialogListView") {
                themeList(item)
                continue
            }
            // The footer's labels are plain texts; the buttons' texts come from the labels above.
            if (item.text === "Filter" && filterLabel !== "")
                item.text = Qt.binding(function () { return dialog.filterLabel })
            else if (item.text === "File name" && fileNameLabel !== "")
                item.text = Qt.binding(function () { return dialog.fileNameLabel })
            const children = item.children
            for (let i = 0; i < children.length; ++i)
                stack.push(children[i])
        }
    }
}

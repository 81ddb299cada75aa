// A file dialog that follows the theme and the window's language. Qt's own non-native dialog
// paints its path bar on a plain white box whatever the palette says, puts a row's date at the
// width of the filter box (over the size when that box is narrow), writes a chosen row in the
// highlight's text colour on a pale tint, and labels its footer in English: once the dialog
// shows, those parts are set right.
import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import Quoralin.Orvik

FileDialog {
    id: dialog

    // The window's language ("ru" or "en"): the sizes and dates of the rows follow it.
    property string language: "ru"
    // The footer's labels; the buttons take acceptLabel and rejectLabel.
    property string filterLabel: ""
    property string fileNameLabel: ""
    // Opening: what the dialog says when nothing is chosen, and when the chosen file has left
    // the folder (%1 is its name).
    property string chooseFirstText: ""
    property string goneText: ""
    // The file lists watched for new rows, and what each runs.
    property var watchedLists: []
    property var watchers: []

    Component.onDestruction: {
        for (let i = 0; i < watchedLists.length; ++i)
            watchedLists[i].contentItem.childrenChanged.disconnect(watchers[i])
    }

    onVisibleChanged: {
        if (visible) {
            acceptedFile = ""
            pickedFile = ""
            notice = ""
            Qt.callLater(themeParts)
        }
    }
    onCurrentFolderChanged: {
        pickedFile = ""
        notice = ""
    }

    // Qt's own dialog follows its list's current row, and the list moves that row whenever the
    // folder changes under it (a file added, removed or renamed): its accept button would then
    // take a file nobody chose, or open a folder nobody chose. So the dialog keeps the row the
    // person chose by its file, puts the list's highlight back on it after each change, and
    // owns the accept button: opening takes exactly that file, saving the folder shown and the
    // name in the field.
    property url pickedFile: ""
    // What the notice under the list says: "" (nothing), "choose" or "gone" (the picked file
    // left the folder); worded when shown, so a switch of language reaches it.
    property string notice: ""
    readonly property string pickNotice: notice === "choose" ? chooseFirstText
                                       : notice === "gone" ? goneText.arg(baseName(pickedFile)) : ""
    // What the accept button or Enter chose; destination() falls back to Qt's own choice (a
    // double-clicked row).
    property url acceptedFile: ""
    property var acceptButton: null
    property var noticeItem: null
    property bool listChanging: false
    property bool listSyncing: false
    function destination() {
        if (String(acceptedFile) !== "")
            return String(acceptedFile)
        return fileMode === FileDialog.SaveFile ? chosenFile() : String(selectedFile)
    }
    function personChose(list) {
        if (listSyncing || listChanging)
            return
        const row = list.currentItem
        if (!row || row.fileUrl === undefined)
            return
        pickedFile = row.fileUrl
        notice = ""
        if (nameField && row.fileIsDir === false && row.fileName)
            nameField.text = row.fileName
    }
    function pickedRow() {
        return fileList && String(pickedFile) !== "" ? fileList.model.indexOf(pickedFile) : -1
    }
    function syncList() {
        const list = fileList
        if (!list)
            return
        listSyncing = true
        // Setting the index first applies the list's pending changes, so none comes after.
        list.currentIndex = pickedRow()
        listSyncing = false
        listChanging = false
        if (String(pickedFile) !== "" && list.currentIndex < 0 && fileMode !== FileDialog.SaveFile)
            notice = "gone"
        else if (notice !== "" && list.currentIndex >= 0)
            notice = ""
    }
    function watchFiles(list) {
        const changing = function () {
            dialog.listChanging = true
            Qt.callLater(dialog.syncList)
        }
        const model = list.model
        model.rowsAboutToBeInserted.connect(changing)
        model.rowsAboutToBeRemoved.connect(changing)
        model.modelAboutToBeReset.connect(changing)
        model.layoutAboutToBeChanged.connect(changing)
        // A rename keeps the rows and changes what they hold.
        model.dataChanged.connect(changing)
        // Folders first, as a person looks for them.
        model.showDirsFirst = true
        list.currentIndexChanged.connect(function () { dialog.personChose(list) })
        changing()
    }
    function acceptChoice() {
        if (fileMode === FileDialog.SaveFile) {
            if (!nameField || nameField.text === "")
                return
            acceptedFile = chosenFile()
            dialog.accept()
            return
        }
        if (String(pickedFile) === "") {
            notice = "choose"
            return
        }
        const at = pickedRow()
        if (at < 0) {
            notice = "gone"
            return
        }
        if (fileList.model.get(at, "fileIsDir")) {
            currentFolder = pickedFile
            return
        }
        acceptedFile = pickedFile
        dialog.accept()
    }
    // The accept button keeps its place and label but no longer runs Qt's own accept.
    function takeAcceptButton(box) {
        const buttons = box.contentChildren
        for (let i = 0; i < buttons.length; ++i) {
            const button = buttons[i]
            if (button.DialogButtonBox.buttonRole !== DialogButtonBox.AcceptRole)
                continue
            button.DialogButtonBox.buttonRole = DialogButtonBox.ActionRole
            acceptButton = button
            // Qt's dialog enables it by its own choice, a folder left or entered included.
            button.enabledChanged.connect(dialog.enableAccept)
            enableAccept()
            box.clicked.connect(function (clicked) {
                if (clicked === dialog.acceptButton)
                    dialog.acceptChoice()
            })
        }
    }
    function enableAccept() {
        const wanted = fileMode !== FileDialog.SaveFile || (nameField !== null && nameField.text !== "")
        if (acceptButton && acceptButton.enabled !== wanted)
            acceptButton.enabled = wanted
    }
    function addNotice(grid) {
        const notice = Qt.createQmlObject('import QtQuick; import QtQuick.Layouts; Text { objectName: "fileDialogNotice";'
                                          + ' Layout.row: 2; Layout.column: 0; Layout.columnSpan: 3;'
                                          + ' Layout.fillWidth: true; Layout.leftMargin: 20; Layout.rightMargin: 20;'
                                          + ' wrapMode: Text.Wrap }', grid, "fileDialogNotice")
        noticeItem = notice
        notice.text = Qt.binding(function () { return dialog.pickNotice })
        notice.visible = Qt.binding(function () { return dialog.pickNotice !== "" })
        notice.color = Qt.binding(function () { return Theme.danger })
        notice.font.family = Typography.family
    }

    // Saving, Qt's own dialog takes a typed name only once its field finishes editing, as a
    // path without the file scheme, and under the folder shown even when it is a full path; it
    // rewrites the field with the name of whatever its list chooses, a folder left included;
    // its accept button stays disabled until the editing finishes; and Enter does not accept.
    // So the dialog owns the field: it holds the proposal, what the person types, or the name
    // of a file row they choose, and chosenFile() builds the destination from it.
    property var nameField: null
    property var fileList: null
    function baseName(url) {
        const text = String(url)
        return decodeURIComponent(text.substring(text.lastIndexOf("/") + 1))
    }
    function takeNameField(field) {
        if (fileMode !== FileDialog.SaveFile)
            return
        if (nameField !== field) {
            nameField = field
            field.textEdited.connect(function () { field.editingFinished() })
            field.textChanged.connect(dialog.enableAccept)
            field.accepted.connect(function () { dialog.acceptChoice() })
        }
        // Assigned, so the dialog's own choices no longer write it.
        const proposed = baseName(selectedFile)
        field.text = proposed !== "" ? proposed : field.text
        field.editingFinished()
        // The button may have been taken first, while no field was known: a text that was
        // already there changes nothing that would enable it.
        enableAccept()
    }
    function fileUrl(path) {
        return "file://" + path.split("/").map(encodeURIComponent).join("/")
    }
    function chosenFile() {
        const name = nameField ? nameField.text : ""
        if (name === "") {
            const chosen = String(selectedFile)
            return chosen.startsWith("/") ? fileUrl(chosen) : chosen
        }
        if (name.startsWith("/"))
            return fileUrl(name)
        const folder = decodeURIComponent(String(currentFolder).replace(/^file:\/\//, "")).replace(/\/$/, "")
        return fileUrl(folder + "/" + name)
    }

    function themeRow(row) {
        if (row.fileDetailRowWidth === undefined)
            return
        // The date sits at the row's right edge, clear of the size.
        row.fileDetailRowWidth = Qt.binding(function () { return row.width - row.rightPadding })
        // A chosen row stands on a pale tint: its text keeps the text colour.
        row.palette.highlightedText = row.palette.text.toString()
        // A folder's size is that of its directory entry, not of what it holds: not shown.
        const details = row.contentItem && row.contentItem.children.length > 0
                      ? row.contentItem.children[0].children : []
        const sizeLabel = details.length > 1 && details[1].children.length > 0 ? details[1].children[0] : null
        if (sizeLabel) {
            sizeLabel.visible = Qt.binding(function () { return row.fileIsDir !== true })
            sizeLabel.text = Qt.binding(function () { return dialog.sizeText(row.fileSize) })
        }
        // Qt words the date once, when the row is made.
        const dateLabel = details.length > 1 && details[1].children.length > 1 ? details[1].children[1] : null
        if (dateLabel && row.fileModified !== undefined)
            dateLabel.text = Qt.binding(function () {
                return Qt.formatDateTime(row.fileModified, dialog.shownLocale().dateTimeFormat(Locale.ShortFormat))
            })
    }

    function shownLocale() { return Qt.locale(language === "en" ? "en_US" : "ru_RU") }

    // Qt's own size text has no Russian: "312 bytes" in the Russian window. Worded in the
    // window's language.
    function sizeText(bytes) {
        const locale = shownLocale()
        const russian = language !== "en"
        const units = russian ? ["байт", "КБ", "МБ", "ГБ"] : ["bytes", "KB", "MB", "GB"]
        let value = Number(bytes) || 0
        let unit = 0
        while (value >= 1024 && unit < units.length - 1) {
            value /= 1024
            ++unit
        }
        const shown = unit === 0 ? String(value) : value.toLocaleString(locale, "f", 1)
        return shown + " " + units[unit]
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
            // Qt's dialog takes its title and its filters' names once, when it opens.
            if (item.objectName === "dialogTitleBarLabel")
                item.text = Qt.binding(function () { return dialog.title })
            if (String(item).startsWith("ComboBox") && item.displayText !== undefined && item.model !== undefined)
                item.model = Qt.binding(function () { return dialog.nameFilters })
            if (item.objectName === "fileNameTextField") {
                takeNameField(item)
                if (noticeItem === null)
                    addNotice(item.parent)
            }
            if (item.standardButtons !== undefined && item.contentChildren !== undefined && acceptButton === null)
                takeAcceptButton(item)
            if (item.objectName === "fileDialogListView") {
                if (fileList !== item) {
                    fileList = item
                    watchFiles(item)
                } else {
                    syncList()
                }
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

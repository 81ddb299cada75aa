import QtQuick
import QtQuick.Dialogs
import Quoralin.Orvik

// The file or picture to send; the composer makes it the first time its paperclip is used.
// `composer` is that strip: its backend and tr.
ThemedFileDialog {
    required property var composer

    fileMode: FileDialog.OpenFile
    title: composer.tr("Выберите файл или изображение", "Choose a file or image")
    acceptLabel: composer.tr("Открыть", "Open")
    rejectLabel: composer.tr("Отмена", "Cancel")
    nameFilters: [composer.tr("Все файлы (*)", "All files (*)")]
    filterLabel: composer.tr("Фильтр", "Filter")
    onAccepted: composer.backend.send_attachment(selectedFile.toString())
}

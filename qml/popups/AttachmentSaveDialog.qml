import QtQuick
import QtQuick.Dialogs
import Quoralin.Orvik

// Where a received file is saved; the window makes it the first time a file is saved.
// `host` is the window: tr and attachmentSaveIndex.
ThemedFileDialog {
    required property ChatBackend backend
    required property var host

    title: host.tr("Сохранить файл", "Save file")
    language: backend.language
    fileMode: FileDialog.SaveFile
    acceptLabel: host.tr("Сохранить", "Save")
    rejectLabel: host.tr("Отмена", "Cancel")
    nameFilters: [host.tr("Все файлы (*)", "All files (*)")]
    filterLabel: host.tr("Фильтр", "Filter")
    fileNameLabel: host.tr("Имя файла", "File name")
    onAccepted: {
        backend.save_attachment(host.attachmentSaveIndex, destination())
        host.attachmentSaveIndex = -1
    }
}

import QtQuick
import QtQuick.Dialogs
import Quoralin.Orvik

// The file or picture to send; the composer makes it the first time its paperclip is used.
// `composer` is that strip: its backend and tr.
ThemedFileDialog {
    required property Composer composer

    language: composer.backend.language
    fileMode: FileDialog.OpenFile
    title: composer.tr("Выберите файл или изображение", "Choose a file or image")
    acceptLabel: composer.tr("Открыть", "Open")
    rejectLabel: composer.tr("Отмена", "Cancel")
    nameFilters: [composer.tr("Все файлы (*)", "All files (*)")]
    filterLabel: composer.tr("Фильтр", "Filter")
    chooseFirstText: composer.tr("Выберите файл в списке", "Choose a file in the list")
    goneText: composer.tr("Файла «%1» больше нет в этой папке: его удалили или переименовали. Выберите файл снова.",
                          "“%1” is no longer in this folder: it was deleted or renamed. Choose the file again.")
    onAccepted: composer.backend.send_attachment(destination())
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quoralin.Orvik

// Gives the selected conversation a new local name; the backend checks its length.
Popup {
    id: dialog
    required property ChatBackend backend
    property alias renameInput: renameInput

    function tr(russian, english) { return WindowText.pick(backend.language, russian, english) }

    // A chat without a name of its own is shown as "Без названия" everywhere: the field starts
    // empty with that as its hint, so saving it unchanged cannot store the placeholder.
    property string shownTitle: ""
    function openWith(title) {
        const unnamed = WindowText.placeholderTitle.test(String(title))
        shownTitle = WindowText.chatTitle(title, backend.language)
        renameInput.text = unnamed ? "" : title
        open()
    }

    function submit() {
        const title = renameInput.text.trim()
        if (title === "") return
        backend.rename_selected_conversation(title)
        dialog.close()
    }

    modal: true
    width: 400
    height: 222
    anchors.centerIn: parent
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    enter: Transition {
        NumberAnimation {
            property: "scale"
            from: Theme.reducedMotion ? 1 : 0.96
            to: 1
            duration: Theme.motion.dialog
            easing.type: Theme.motion.enterEasing
        }
    }
    exit: Transition {
        NumberAnimation {
            property: "scale"
            from: 1
            to: Theme.reducedMotion ? 1 : 0.96
            duration: Theme.reducedMotion ? 0 : 120
        }
    }

    background: Rectangle {
        color: Theme.surface1
        border.color: Theme.line
        radius: 10
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 14

        Text {
            text: dialog.backend.selected_kind === "group" ? dialog.tr("Название группы", "Group name")
                                                           : dialog.tr("Имя контакта", "Contact name")
            color: Theme.textPrimary
            font.family: Typography.family
            font.pixelSize: 19
            font.weight: Font.DemiBold
        }

        StyledField {
            id: renameInput
            objectName: "renameInput"
            Layout.fillWidth: true
            placeholderText: dialog.shownTitle !== "" ? dialog.shownTitle : dialog.tr("Новое имя", "New name")
            Keys.onReturnPressed: dialog.submit()
        }

        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            Button {
                id: cancelButton
                objectName: "renameCancel"
                flat: true
                text: dialog.tr("Отмена", "Cancel")
                palette.buttonText: Theme.textSecondary
                onClicked: dialog.close()
            }
            PrimaryButton {
                objectName: "renameSave"
                Layout.preferredWidth: 112
                text: dialog.tr("Сохранить", "Save")
                enabled: renameInput.text.trim() !== ""
                onClicked: dialog.submit()
            }
        }
    }
}

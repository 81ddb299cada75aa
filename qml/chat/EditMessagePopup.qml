import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quoralin.Orvik

// Changes the text of an own sent message. The message is the host's editMessageEventId;
// the action menu fills `input`, opens the popup and focuses the field (or calls openFor).
Popup {
    id: editMessagePopup

    required property ChatBackend backend
    // Holds editMessageEventId (the window).
    required property var host
    readonly property alias input: editMessageInput
    readonly property bool canSave: editMessageInput.text.trim() !== ""
    // Why the backend refused the last save; the popup then stays open with the text.
    property string refusal: ""

    function tr(russian, english) { return WindowText.pick(backend.language, russian, english) }

    function openFor(eventId, markdown) {
        host.editMessageEventId = eventId
        editMessageInput.text = markdown
        refusal = ""
        open()
        editMessageInput.forceActiveFocus()
    }

    // The whole text goes to the backend, surrounding white space included.
    function save() {
        if (!canSave) return
        if (backend.edit_message_by_id(host.editMessageEventId, editMessageInput.text) === false) {
            refusal = backend.status
            editMessageInput.forceActiveFocus()
            return
        }
        close()
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(420, (parent ? parent.width : 460) - 40)
    height: 188 + (refusalText.visible ? refusalText.implicitHeight + 14 : 0)
    padding: 20
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    enter: null
    exit: null

    background: Rectangle {
        color: Theme.surface1
        border.color: Theme.line
        border.width: 1
        radius: 14
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 14

        Text {
            text: editMessagePopup.tr("Изменить сообщение", "Edit message")
            textFormat: Text.PlainText
            color: Theme.textPrimary
            font.pixelSize: 18
            font.weight: Font.DemiBold
        }

        StyledField {
            id: editMessageInput
            objectName: "editMessageInput"
            Layout.fillWidth: true
            Keys.onReturnPressed: editMessagePopup.save()
            onTextChanged: editMessagePopup.refusal = ""
        }

        Text {
            id: refusalText
            objectName: "editRefusal"
            Layout.fillWidth: true
            visible: editMessagePopup.refusal !== ""
            // The backend's reason, in the window's language.
            text: editMessagePopup.backend.shown_text(editMessagePopup.refusal, editMessagePopup.backend.language)
            textFormat: Text.PlainText
            color: Theme.danger
            font.family: Typography.family
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }

        RowLayout {
            Layout.alignment: Qt.AlignRight

            Button {
                objectName: "editCancel"
                flat: true
                text: editMessagePopup.tr("Отмена", "Cancel")
                onClicked: editMessagePopup.close()
            }

            Button {
                objectName: "editSave"
                text: editMessagePopup.tr("Сохранить", "Save")
                enabled: editMessagePopup.canSave
                onClicked: editMessagePopup.save()
            }
        }
    }
}

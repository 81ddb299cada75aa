import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quoralin.Orvik

// The new-chat card's form: header, the fields of the current flow, the error and the buttons.
ColumnLayout {
    id: form

    // The NewChatPopup that holds the state.
    required property var host
    readonly property ChatBackend backend: host.backend
    readonly property bool group: host.newChatIsGroup
    readonly property bool namingGroup: group && host.groupCreationStep === 1
    readonly property bool nameShown: !group || namingGroup

    readonly property alias contactTitle: contactTitle
    readonly property alias peerDeviceId: peerDeviceId
    readonly property alias createChatButton: createChatButton
    readonly property alias nextButton: nextButton
    readonly property alias createGroupButton: createGroupButton
    readonly property alias cancelChatButton: cancelChatButton
    readonly property alias picker: picker

    function tr(russian, english) { return host.tr(russian, english) }

    spacing: 12

    RowLayout {
        Layout.fillWidth: true
        Layout.fillHeight: false
        spacing: 10

        DialogIconButton {
            objectName: "newChatBack"
            iconName: "back"
            visible: form.namingGroup
            Accessible.name: form.tr("Назад к выбору участников", "Back to member selection")
            onClicked: form.host.groupCreationStep = 0
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 1

            Text {
                objectName: "newChatTitle"
                Layout.fillWidth: true
                text: !form.group ? form.tr("Новый прямой чат", "New direct chat")
                    : form.namingGroup ? form.tr("Новая группа", "New group")
                    : form.tr("Добавить участников", "Add members")
                textFormat: Text.PlainText
                color: Theme.textPrimary
                font.family: Typography.family
                font.pixelSize: 22
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
            }

            Text {
                objectName: "groupSelectedCount"
                Layout.fillWidth: true
                visible: form.group
                text: form.host.groupSelectionRevision >= 0
                      ? form.tr("Выбрано: ", "Selected: ") + form.host.selectedGroupCount() + " / "
                        + form.host.groupContactLimit
                      : ""
                textFormat: Text.PlainText
                color: Theme.textSecondary
                font.family: Typography.family
                font.pixelSize: 12
            }
        }

        DialogIconButton {
            objectName: "newChatClose"
            iconName: "close"
            Accessible.name: form.tr("Закрыть", "Close")
            onClicked: form.host.showNewChat = false
        }
    }

    Text {
        id: contactTitleLabel
        Layout.fillWidth: true
        Layout.bottomMargin: -8
        visible: form.nameShown
        text: form.group ? form.tr("Название группы", "Group name")
                         : form.tr("Имя контакта (необязательно)", "Contact name (optional)")
        textFormat: Text.PlainText
        color: Theme.textPrimary
        font.family: Typography.family
        font.pixelSize: 16
        wrapMode: Text.Wrap
    }

    StyledField {
        id: contactTitle
        objectName: "contactTitle"
        Layout.fillWidth: true
        visible: form.nameShown
        enabled: !form.backend.busy
        labelText: ""
        Accessible.name: contactTitleLabel.text
    }

    Text {
        id: peerDeviceIdLabel
        Layout.fillWidth: true
        Layout.bottomMargin: -8
        visible: !form.group
        text: form.tr("ID устройства", "Device ID")
        textFormat: Text.PlainText
        color: Theme.textPrimary
        font.family: Typography.family
        font.pixelSize: 16
        wrapMode: Text.Wrap
    }

    StyledField {
        id: peerDeviceId
        objectName: "peerDeviceId"
        Layout.fillWidth: true
        visible: !form.group
        enabled: !form.backend.busy
        placeholderText: form.tr("ID устройства (UUID)", "Device ID (UUID)")
        Accessible.name: peerDeviceIdLabel.text
        Accessible.description: peerDeviceHint.text
        onAccepted: if (createChatButton.enabled) createChatButton.clicked()
        onTextChanged: if (!form.host.chatCreationSubmitted) form.host.chatCreationError = ""
    }

    Text {
        id: peerDeviceHint
        Layout.fillWidth: true
        visible: !form.group
        text: form.tr("Вставьте ID устройства собеседника из его профиля.",
                      "Paste the contact's device ID from their profile.")
        textFormat: Text.PlainText
        color: Theme.textSecondary
        font.pixelSize: 16
        wrapMode: Text.Wrap
    }

    GroupMemberPicker {
        id: picker
        host: form.host
        Layout.fillWidth: true
        Layout.fillHeight: form.host.groupStepZero
        visible: form.group
    }

    Text {
        objectName: "chatCreationError"
        Layout.fillWidth: true
        visible: form.host.chatCreationError !== ""
        text: form.host.chatCreationError
        textFormat: Text.PlainText
        color: Theme.danger
        font.pixelSize: 16
        wrapMode: Text.Wrap
    }

    PrimaryButton {
        id: createChatButton
        objectName: "createChatSubmit"
        Layout.fillWidth: true
        visible: form.nameShown
        text: form.backend.busy ? form.host.creatingChatLabel
            : form.group ? form.tr("Создать группу", "Create group") : form.host.createChatLabel
        enabled: !form.backend.busy && (form.group ? contactTitle.text : peerDeviceId.text).trim() !== ""
        onClicked: form.host.submit()
    }

    PrimaryButton {
        id: nextButton
        objectName: "newChatNext"
        Layout.fillWidth: true
        visible: form.host.groupStepZero
        text: form.tr("Далее", "Next")
        enabled: form.host.groupSelectionRevision >= 0 && form.host.selectedGroupCount() > 0
        onClicked: form.host.groupCreationStep = 1
    }

    Button {
        id: createGroupButton
        objectName: "newChatCreateGroup"
        Layout.fillWidth: true
        visible: !form.group
        flat: true
        text: form.tr("Создать группу", "Create group")
        onClicked: form.host.openGroupCreation()
    }

    Button {
        id: cancelChatButton
        objectName: "cancelChatButton"
        Layout.fillWidth: true
        flat: true
        text: form.tr("Отмена", "Cancel")
        onClicked: form.host.showNewChat = false
        contentItem: Text {
            text: cancelChatButton.text
            textFormat: Text.PlainText
            color: cancelChatButton.hovered ? Theme.textPrimary : Theme.textSecondary
            font.family: Typography.family
            font.pixelSize: 12
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            radius: 8
            color: cancelChatButton.hovered ? Theme.surface2 : "transparent"
        }
    }
}

import QtQuick
import Quoralin.Orvik
import QtQuick.Controls

// Edits the stored profile. Each opening loads the backend's values; Save hands them to
// update_profile and closes only when the backend stored them, else shows its reason.
Popup {
    id: editor
    required property var panel
    readonly property ChatBackend backend: panel.backend

    readonly property var accents: ["#4DA3FF", "#7C6CF2", "#24A887", "#E28A3B", "#D45D79", "#4E9AA8"]
    readonly property string savedText: "Профиль сохранён"
    property string selectedAccent: "#4DA3FF"
    // The backend's reason for the last refused save (as the backend words it), shown above
    // the buttons in the window's language; or a refusal that gave no reason.
    property string errorText: ""
    property bool refusedWithoutReason: false
    property string lastRefusal: ""
    readonly property string shownError: errorText !== "" ? backend.shown_text(errorText, backend.language)
                                       : refusedWithoutReason ? panel.tr("Профиль не сохранён", "The profile was not saved")
                                       : ""

    readonly property alias nameField: nameField
    readonly property alias usernameField: usernameField
    readonly property alias bioField: bioField
    readonly property alias emojiField: emojiField

    function load() {
        errorText = ""
        refusedWithoutReason = false
        nameField.text = backend.display_name
        usernameField.text = backend.profile_username
        bioField.text = backend.profile_bio
        emojiField.text = backend.profile_status_emoji
        selectedAccent = backend.profile_accent
    }

    // update_profile returns nothing: its outcome is the status it sets. A refusal repeated
    // with the same text does not signal, so the status is read after the call as well.
    function save() {
        let statusChanged = false
        const watch = function () { statusChanged = true }
        backend.statusChanged.connect(watch)
        backend.update_profile(nameField.text, usernameField.text, bioField.text, emojiField.text, selectedAccent)
        backend.statusChanged.disconnect(watch)
        const status = String(backend.status)
        if (status === savedText) {
            errorText = ""
            refusedWithoutReason = false
            close()
            return
        }
        // The last reason is kept across openings: the same refusal after a reopening does not
        // signal either.
        const reasoned = statusChanged || (status !== "" && (status === errorText || status === lastRefusal))
        errorText = reasoned ? status : ""
        if (reasoned) lastRefusal = status
        refusedWithoutReason = !reasoned
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(440, panel.width - 24)
    height: Math.min(620, panel.height - 24)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 20

    // Each opening starts with no control focused, not with the button that closed it last.
    onOpened: {
        load()
        focusStart.forceActiveFocus()
    }

    background: Rectangle {
        radius: 0
        color: editor.panel.surface1
        border.width: 1
        border.color: editor.panel.lineColor
    }

    // Scrolls a focused control of the fields into view: in a low window Tab reaches fields
    // the scroll area does not show.
    function reveal(item) {
        const flick = profileScroll.contentItem
        const top = item.mapToItem(fields, 0, 0).y
        if (top < flick.contentY)
            flick.contentY = top
        else if (top + item.height > flick.contentY + flick.height)
            flick.contentY = Math.max(0, Math.min(top + item.height, flick.contentHeight) - flick.height)
    }

    // The fields scroll; the reason of a refusal and the buttons stay under them, in view
    // whatever the window's height.
    contentItem: Item {
        ScrollView {
            id: profileScroll
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: footer.top
            anchors.bottomMargin: 8
            clip: true
            contentWidth: availableWidth
            // A low window shows the bar all the time, so that the fields below are seen to
            // be there; the fields keep clear of it.
            ScrollBar.vertical.policy: contentHeight > availableHeight ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
            rightPadding: ScrollBar.vertical.policy === ScrollBar.AlwaysOn ? ScrollBar.vertical.width + 6 : 0

            Column {
                id: fields
                width: profileScroll.availableWidth
                spacing: 12

                Text {
                    text: editor.panel.tr("Редактировать профиль", "Edit profile")
                    textFormat: Text.PlainText
                    color: editor.panel.primaryColor
                    font.pixelSize: 20
                    font.weight: Font.DemiBold
                    // Holds the focus at opening; Tab goes on to the name.
                    Item { id: focusStart }
                }
                Text {
                    text: editor.panel.tr("Имя", "Name")
                    textFormat: Text.PlainText
                    color: editor.panel.primaryColor
                    font.pixelSize: 16
                }
                ProfileField {
                    id: nameField
                    objectName: "profileNameField"
                    onActiveFocusChanged: if (activeFocus) editor.reveal(nameField)
                    panel: editor.panel
                    width: parent.width
                    placeholderText: editor.panel.tr("Имя", "Name")
                    maximumLength: 80
                }
                Text {
                    text: editor.panel.tr("Имя пользователя", "Username")
                    textFormat: Text.PlainText
                    color: editor.panel.primaryColor
                    font.pixelSize: 16
                }
                ProfileField {
                    id: usernameField
                    objectName: "profileUsernameField"
                    onActiveFocusChanged: if (activeFocus) editor.reveal(usernameField)
                    panel: editor.panel
                    width: parent.width
                    placeholderText: editor.panel.tr("Имя пользователя", "Username")
                    maximumLength: 32
                }
                Text {
                    text: editor.panel.tr("О себе", "Bio")
                    textFormat: Text.PlainText
                    color: editor.panel.primaryColor
                    font.pixelSize: 16
                }
                TextArea {
                    id: bioField
                    objectName: "profileBioField"
                    onActiveFocusChanged: if (activeFocus) editor.reveal(bioField)
                    width: parent.width
                    height: 94
                    font.pixelSize: 16
                    color: editor.panel.primaryColor
                    placeholderTextColor: editor.panel.secondaryColor
                    placeholderText: editor.panel.tr("О себе", "Bio")
                    wrapMode: TextEdit.Wrap
                    textFormat: TextEdit.PlainText
                    selectByMouse: true
                    background: Rectangle {
                        radius: 8
                        color: editor.panel.surface2
                        border.width: parent.activeFocus ? 2 : 1
                        border.color: parent.activeFocus ? editor.panel.accentColor : editor.panel.lineColor
                    }
                    // The end of the text goes, wherever the new text went in.
                    onTextChanged: {
                        if (text.length <= 160) return
                        const position = Math.min(cursorPosition, 160)
                        text = text.substring(0, 160)
                        cursorPosition = position
                    }
                }
                Text {
                    text: editor.panel.tr("Статус и цвет профиля", "Status and profile color")
                    textFormat: Text.PlainText
                    color: editor.panel.primaryColor
                    font.pixelSize: 16
                }
                Row {
                    width: parent.width
                    spacing: 10
                    ProfileField {
                        id: emojiField
                        objectName: "profileEmojiField"
                        onActiveFocusChanged: if (activeFocus) editor.reveal(emojiField)
                        panel: editor.panel
                        width: 100
                        placeholderText: "Emoji"
                        maximumLength: 12
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: editor.panel.tr("Цвет профиля", "Profile color")
                        textFormat: Text.PlainText
                        color: editor.panel.secondaryColor
                    }
                }
                Row {
                    spacing: 10
                    Repeater {
                        model: editor.accents
                        delegate: Rectangle {
                            id: swatch
                            required property string modelData
                            objectName: "swatch_" + modelData
                            width: 38
                            height: 38
                            radius: 19
                            color: modelData
                            border.width: swatchMouse.activeFocus || editor.selectedAccent === modelData ? 3 : 1
                            border.color: swatchMouse.activeFocus || editor.selectedAccent === modelData
                                          ? editor.panel.primaryColor : editor.panel.lineColor
                            MouseArea {
                                id: swatchMouse
                                anchors.fill: parent
                                cursorShape: Qt.PointingHandCursor
                                activeFocusOnTab: true
                                onActiveFocusChanged: if (activeFocus) editor.reveal(swatch)
                                Accessible.role: Accessible.RadioButton
                                Accessible.checkable: true
                                Accessible.checked: editor.selectedAccent === swatch.modelData
                                Accessible.name: editor.panel.tr("Цвет профиля ", "Profile color ") + swatch.modelData
                                Accessible.onPressAction: editor.selectedAccent = swatch.modelData
                                onClicked: editor.selectedAccent = swatch.modelData
                                Keys.onPressed: function (event) {
                                    if (event.key === Qt.Key_Return || event.key === Qt.Key_Space) {
                                        event.accepted = true
                                        editor.selectedAccent = swatch.modelData
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }

        Column {
            id: footer
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            spacing: 12

            Text {
                objectName: "profileError"
                width: parent.width
                visible: editor.shownError !== ""
                text: editor.shownError
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: "#ff6b7a"
                font.pixelSize: 14
            }
            Row {
                anchors.right: parent.right
                spacing: 10
                PanelButton {
                    objectName: "profileCancel"
                    panel: editor.panel
                    height: 44
                    text: editor.panel.tr("Отмена", "Cancel")
                    onClicked: editor.close()
                }
                PanelButton {
                    objectName: "profileSave"
                    panel: editor.panel
                    height: 44
                    text: editor.panel.tr("Сохранить", "Save")
                    onClicked: editor.save()
                }
            }
        }
    }
}

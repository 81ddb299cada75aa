import QtQuick
import Quoralin.Orvik

// "My profile": avatar, name, username, bio, the editor's opener, this device's ID and the
// personalization card. Every line is the backend's property, shown as plain text.
Item {
    id: page
    required property var panel
    required property var editor
    readonly property ChatBackend backend: panel.backend

    // The first two UTF-16 units, upper-cased after the cut; "QV" for an empty name.
    function initials(name) {
        const value = name === undefined || name === null ? "" : String(name)
        return value.length > 0 ? value.substring(0, 2).toUpperCase() : "QV"
    }

    function copyDeviceId() {
        deviceIdText.selectAll()
        deviceIdText.copy()
        deviceIdText.deselect()
        copiedTimer.restart()
    }
    // The button says for a moment that the ID went to the clipboard.
    Timer { id: copiedTimer; interval: 1800 }

    visible: panel.currentPage === "profile"
    width: parent ? parent.width : 0
    height: visible ? profileColumn.implicitHeight : 0

    Column {
        id: profileColumn
        width: parent.width
        spacing: 18

        Column {
            width: parent.width
            spacing: 12

            Rectangle {
                id: avatar
                objectName: "profileAvatar"
                anchors.horizontalCenter: parent.horizontalCenter
                width: 84
                height: 84
                radius: 42
                color: page.backend.profile_accent
                border.width: 3
                border.color: "#33FFFFFF"

                Text {
                    objectName: "profileInitials"
                    anchors.centerIn: parent
                    text: page.initials(page.backend.display_name)
                    textFormat: Text.PlainText
                    color: "white"
                    font.pixelSize: 24
                    font.bold: true
                }
                Rectangle {
                    objectName: "profileBadge"
                    visible: page.backend.profile_status_emoji !== ""
                    width: 30
                    height: 30
                    radius: 15
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    color: page.panel.surface1
                    border.width: 1
                    border.color: page.panel.lineColor
                    Text {
                        anchors.centerIn: parent
                        text: page.backend.profile_status_emoji
                        textFormat: Text.PlainText
                        font.pixelSize: 16
                    }
                }
            }

            Column {
                width: parent.width
                spacing: 4
                Text {
                    objectName: "profileName"
                    width: parent.width
                    text: page.backend.display_name
                    textFormat: Text.PlainText
                    color: page.panel.primaryColor
                    font.pixelSize: 20
                    font.bold: true
                    elide: Text.ElideRight
                }
                Text {
                    objectName: "profileUsername"
                    text: page.backend.profile_username !== "" ? "@" + page.backend.profile_username
                                                               : page.panel.tr("Добавьте имя пользователя", "Add a username")
                    textFormat: Text.PlainText
                    color: page.panel.accentColor
                    font.pixelSize: 13
                }
                Text {
                    objectName: "profileBio"
                    width: parent.width
                    text: page.backend.profile_bio !== "" ? page.backend.profile_bio
                                                          : page.panel.tr("Расскажите о себе", "Add a bio")
                    textFormat: Text.PlainText
                    color: page.panel.secondaryColor
                    font.pixelSize: 14
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }
            }

            PanelButton {
                objectName: "profileEdit"
                panel: page.panel
                width: parent.width
                height: 44
                text: page.panel.tr("Изменить", "Edit")
                onClicked: page.editor.open()
            }
        }

        SectionTitle { panel: page.panel; text: page.panel.tr("ID этого устройства", "This device's ID") }

        // The ID a contact types into the new-chat form.
        Rectangle {
            width: parent.width
            height: deviceIdColumn.implicitHeight + 28
            radius: 12
            color: page.panel.surface1
            border.width: 1
            border.color: page.panel.lineColor

            Column {
                id: deviceIdColumn
                x: 14
                y: 14
                width: parent.width - 28
                spacing: 10
                TextEdit {
                    id: deviceIdText
                    objectName: "profileDeviceId"
                    width: parent.width
                    text: page.backend.device_id
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    selectByKeyboard: true
                    activeFocusOnTab: true
                    wrapMode: TextEdit.WrapAnywhere
                    color: page.panel.primaryColor
                    selectionColor: page.panel.accentColor
                    selectedTextColor: "white"
                    font.family: "monospace"
                    font.pixelSize: 14
                    Accessible.name: page.panel.tr("ID этого устройства", "This device's ID")
                }
                PanelButton {
                    objectName: "profileCopyDeviceId"
                    panel: page.panel
                    enabled: page.backend.device_id !== ""
                    text: copiedTimer.running ? page.panel.tr("Скопировано ✓", "Copied ✓")
                                              : page.panel.tr("Скопировать ID", "Copy ID")
                    onClicked: page.copyDeviceId()
                }
            }
        }

        SectionTitle { panel: page.panel; text: page.panel.tr("Персонализация", "Personalization") }

        Rectangle {
            width: parent.width
            height: appearanceCopy.implicitHeight + 32
            radius: 12
            color: page.panel.surface1
            border.width: 1
            border.color: page.panel.lineColor

            Column {
                id: appearanceCopy
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 8
                Text {
                    text: page.panel.tr("Украшение профиля", "Profile appearance")
                    textFormat: Text.PlainText
                    color: page.panel.primaryColor
                    font.pixelSize: 16
                    font.weight: Font.Medium
                }
                Text {
                    width: parent.width
                    text: page.panel.tr("Статус-emoji и акцент отображаются рядом с именем и на аватаре.",
                                        "Your status emoji and accent appear beside your name and on your avatar.")
                    textFormat: Text.PlainText
                    color: page.panel.secondaryColor
                    font.pixelSize: 14
                    wrapMode: Text.Wrap
                }
                Text {
                    objectName: "profileAccentLine"
                    text: page.backend.profile_status_emoji + "  " + page.backend.profile_accent
                    textFormat: Text.PlainText
                    color: page.backend.profile_accent
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                }
            }
        }
    }
}

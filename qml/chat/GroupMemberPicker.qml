import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quoralin.Orvik

// Step 0 of group creation: search and tick up to 63 contacts; step 1 lists the members.
ColumnLayout {
    id: picker

    // The NewChatPopup that holds the contacts and the selection.
    required property var host
    readonly property bool stepZero: host.newChatIsGroup && host.groupCreationStep === 0
    readonly property bool reduced: host.backend.reduced_motion

    readonly property alias groupSearchField: groupSearchField
    readonly property alias groupContactList: groupContactList

    function tr(russian, english) { return host.tr(russian, english) }

    spacing: 12

    Text {
        id: groupSearchFieldLabel
        Layout.fillWidth: true
        Layout.bottomMargin: -8
        visible: picker.stepZero
        text: picker.tr("Поиск контактов", "Search contacts")
        textFormat: Text.PlainText
        color: Theme.textPrimary
        font.family: Typography.family
        font.pixelSize: 16
        wrapMode: Text.Wrap
    }

    StyledField {
        id: groupSearchField
        objectName: "groupSearchField"
        Layout.fillWidth: true
        visible: picker.stepZero
        placeholderText: picker.tr("Имя или описание", "Name or description")
        Accessible.name: groupSearchFieldLabel.text
        onTextChanged: {
            picker.host.groupSearchQuery = text.trim().toLowerCase()
            Qt.callLater(groupContactList.positionViewAtBeginning)
        }
        Keys.onDownPressed: groupContactList.focusRow(0)
    }

    ListView {
        id: groupContactList
        objectName: "groupContactList"
        Layout.fillWidth: true
        Layout.fillHeight: true
        visible: picker.stepZero
        clip: true
        spacing: 0
        keyNavigationEnabled: false
        // Row numbers of groupContactsModel that match; ticking a row does not rebuild it.
        model: picker.host.matchingGroupIndices()

        function focusRow(row) {
            if (count === 0) return
            const target = Math.max(0, Math.min(row, count - 1))
            positionViewAtIndex(target, ListView.Contain)
            forceLayout()
            const item = itemAtIndex(target)
            if (item) item.focusControl()
        }

        delegate: Item {
            id: contactDelegate
            required property int modelData
            readonly property int sourceIndex: modelData
            readonly property var row: picker.host.groupContactsModel.get(sourceIndex)
            readonly property string title: row ? row.title : ""
            readonly property string subtitle: row ? row.subtitle : ""
            readonly property string peerId: row ? row.peerId : ""
            readonly property bool selected: picker.host.groupSelectionRevision >= 0 && row ? row.selected : false
            readonly property int position: picker.groupContactList.model.indexOf(sourceIndex)

            function focusControl() { contactMouse.forceActiveFocus() }

            width: picker.groupContactList.width
            height: Math.max(64, contactCopy.implicitHeight + 20) + 2

            Rectangle {
                id: card
                anchors.fill: parent
                anchors.bottomMargin: 2
                radius: 12
                border.width: contactMouse.activeFocus ? 2 : 0
                border.color: Theme.accent
                color: contactDelegate.selected ? Theme.surface3
                     : contactMouse.containsMouse ? Theme.surface2 : "transparent"
                Behavior on color {
                    enabled: !picker.reduced
                    ColorAnimation { duration: Theme.motion.hover }
                }

                InitialAvatar {
                    x: 8
                    anchors.verticalCenter: parent.verticalCenter
                    width: 44
                    height: 44
                    radius: 22
                    initials: contactDelegate.title.substring(0, 2).toUpperCase()
                }

                Column {
                    id: contactCopy
                    anchors.left: parent.left
                    anchors.leftMargin: 64
                    anchors.right: selectedMark.left
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 3

                    Text {
                        width: parent.width
                        text: contactDelegate.title
                        textFormat: Text.PlainText
                        color: Theme.textPrimary
                        elide: Text.ElideRight
                        font.family: Typography.family
                        font.pixelSize: 16
                        font.weight: Font.DemiBold
                    }

                    Text {
                        width: parent.width
                        text: contactDelegate.subtitle !== "" ? contactDelegate.subtitle : picker.tr("Контакт", "Contact")
                        textFormat: Text.PlainText
                        color: contactDelegate.selected ? Theme.textPrimary : Theme.textSecondary
                        elide: Text.ElideRight
                        font.family: Typography.family
                        font.pixelSize: 16
                    }
                }

                Rectangle {
                    id: selectedMark
                    anchors.right: parent.right
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    width: 24
                    height: 24
                    radius: 12
                    color: contactDelegate.selected ? Theme.accent : "transparent"
                    border.color: contactDelegate.selected ? Theme.accent : Theme.textSecondary
                    scale: contactDelegate.selected || picker.reduced ? 1 : 0.9
                    Behavior on scale {
                        enabled: !picker.reduced
                        NumberAnimation { duration: Theme.motion.selection }
                    }

                    Image {
                        objectName: "groupSelectedIcon_" + contactDelegate.peerId
                        anchors.centerIn: parent
                        width: 18
                        height: 18
                        sourceSize.width: 18
                        sourceSize.height: 18
                        visible: contactDelegate.selected
                        source: Theme.iconRoot + "check-single-white.svg"
                    }
                }

                AccessibleMouseArea {
                    id: contactMouse
                    objectName: "groupContact_" + contactDelegate.peerId
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    accessibleName: (contactDelegate.selected ? picker.tr("Убрать ", "Remove ")
                                                              : picker.tr("Выбрать ", "Select ")) + contactDelegate.title
                    Accessible.role: Accessible.CheckBox
                    Accessible.checkable: true
                    Accessible.checked: contactDelegate.selected
                    Accessible.description: contactDelegate.subtitle

                    ToolTip.visible: containsMouse || activeFocus
                    ToolTip.delay: containsMouse && !activeFocus ? 500 : 0
                    ToolTip.text: contactDelegate.title + (contactDelegate.subtitle !== "" ? "\n" + contactDelegate.subtitle : "")

                    onActivated: {
                        forceActiveFocus()
                        picker.host.toggleGroupContact(contactDelegate.sourceIndex)
                    }
                    onActiveFocusChanged: {
                        if (!activeFocus) return
                        const position = contactDelegate.position
                        groupContactList.positionViewAtIndex(position, ListView.Contain)
                        Qt.callLater(function () {
                            if (!contactMouse.activeFocus) return
                            groupContactList.forceLayout()
                            groupContactList.positionViewAtIndex(position, ListView.Contain)
                        })
                    }
                    Keys.onDownPressed: picker.groupContactList.focusRow(contactDelegate.position + 1)
                    Keys.onUpPressed: {
                        if (contactDelegate.position === 0) picker.groupSearchField.forceActiveFocus()
                        else groupContactList.focusRow(contactDelegate.position - 1)
                    }
                    // Space and Return are the area's own.
                    Keys.onPressed: function (event) {
                        if (event.key === Qt.Key_Home) {
                            event.accepted = true
                            groupContactList.focusRow(0)
                        } else if (event.key === Qt.Key_End) {
                            event.accepted = true
                            groupContactList.focusRow(groupContactList.count - 1)
                        }
                    }
                }
            }
        }

        Text {
            objectName: "groupContactsEmpty"
            anchors.centerIn: parent
            width: Math.max(0, groupContactList.width - 32)
            visible: groupContactList.count === 0
            text: picker.host.groupContactsModel.count === 0
                  ? picker.tr("Сначала добавьте контакт в личном чате.", "Add a contact in a direct chat first.")
                  : picker.tr("Контакты не найдены. Попробуйте другое имя или описание.",
                              "No contacts found. Try another name or description.")
            textFormat: Text.PlainText
            color: Theme.textSecondary
            font.pixelSize: 16
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
    }

    Text {
        objectName: "groupContactLimitHint"
        Layout.fillWidth: true
        visible: picker.stepZero && picker.host.groupSelectionRevision >= 0
                 && picker.host.selectedGroupCount() >= picker.host.groupContactLimit
        text: picker.tr("Выбрано максимум контактов: 63. Снимите выбор, чтобы добавить другого участника.",
                        "Maximum of 63 contacts selected. Deselect someone to add another participant.")
        textFormat: Text.PlainText
        color: Theme.textSecondary
        font.pixelSize: 16
        wrapMode: Text.Wrap
    }

    Text {
        objectName: "groupMembersLine"
        Layout.fillWidth: true
        visible: picker.host.newChatIsGroup && picker.host.groupCreationStep === 1
        text: picker.host.groupSelectionRevision >= 0
              ? picker.tr("Участники: ", "Members: ") + picker.host.selectedGroupNames() : ""
        textFormat: Text.PlainText
        color: Theme.textSecondary
        font.family: Typography.family
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
}

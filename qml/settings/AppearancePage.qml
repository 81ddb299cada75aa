import QtQuick
import QtQuick.Controls
import Quoralin.Orvik

// Theme, animations, voice volume and language. A choice button shows the backend's value
// only: after a click its own toggle is dropped and the binding holds again.
Item {
    id: page
    required property var panel
    readonly property ChatBackend backend: panel.backend

    visible: panel.currentPage === "chats"
    width: parent ? parent.width : 0
    height: visible ? chatColumn.implicitHeight : 0

    component ChoiceButton: PanelButton {
        id: choice
        required property bool selected
        signal chosen()
        panel: page.panel
        checkable: true
        checked: selected
        onClicked: {
            choice.chosen()
            choice.checked = Qt.binding(function () { return choice.selected })
        }
    }

    Column {
        id: chatColumn
        width: parent.width
        spacing: 13

        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: page.panel.tr("Оформление чатов", "Chat appearance")
            textFormat: Text.PlainText
            color: page.panel.primaryColor
            font.pixelSize: 22
            font.weight: Font.DemiBold
        }

        SectionTitle { panel: page.panel; text: page.panel.tr("Тема", "Theme") }
        Row {
            spacing: 8
            Repeater {
                model: [
                    { key: "system", label: page.panel.tr("Системная", "System") },
                    { key: "light", label: page.panel.tr("Светлая", "Light") },
                    { key: "dark", label: page.panel.tr("Тёмная", "Dark") }
                ]
                delegate: ChoiceButton {
                    required property var modelData
                    objectName: "theme_" + modelData.key
                    text: modelData.label
                    selected: page.backend.theme === modelData.key
                    onChosen: page.backend.update_theme(modelData.key)
                }
            }
        }

        SectionTitle { panel: page.panel; text: page.panel.tr("Анимации", "Animations") }
        Row {
            spacing: 8
            ChoiceButton {
                objectName: "motion_full"
                text: page.panel.tr("Полные", "Full")
                selected: page.backend.motion_mode !== "reduced"
                onChosen: page.backend.update_motion_mode("full")
            }
            ChoiceButton {
                objectName: "motion_reduced"
                text: page.panel.tr("Уменьшенные", "Reduced")
                selected: page.backend.motion_mode === "reduced"
                onChosen: page.backend.update_motion_mode("reduced")
            }
        }

        SectionTitle { panel: page.panel; text: page.panel.tr("Голосовые сообщения", "Voice messages") }
        Row {
            id: volumeRow
            width: parent.width
            height: 42
            spacing: 12
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: page.panel.tr("Громкость", "Volume")
                textFormat: Text.PlainText
                color: page.panel.primaryColor
            }
            Slider {
                id: volumeSlider
                objectName: "volumeSlider"
                width: volumeRow.width - 170
                from: 50
                to: 200
                value: page.backend.voice_volume
                onMoved: page.backend.update_voice_volume(Math.floor(value + 0.5))
                // Drawn in the theme's own colours: the style's palette-bound parts kept the dark
                // theme's after a switch back to the system's.
                background: Rectangle {
                    x: volumeSlider.leftPadding
                    y: volumeSlider.topPadding + volumeSlider.availableHeight / 2 - height / 2
                    implicitWidth: 200
                    implicitHeight: 4
                    width: volumeSlider.availableWidth
                    height: implicitHeight
                    radius: 2
                    color: Theme.line
                    Rectangle {
                        width: volumeSlider.visualPosition * parent.width
                        height: parent.height
                        radius: 2
                        color: Theme.accent
                    }
                }
                handle: Rectangle {
                    x: volumeSlider.leftPadding + volumeSlider.visualPosition * (volumeSlider.availableWidth - width)
                    y: volumeSlider.topPadding + volumeSlider.availableHeight / 2 - height / 2
                    implicitWidth: 28
                    implicitHeight: 28
                    radius: 14
                    color: volumeSlider.pressed ? Theme.surface2 : Theme.surface1
                    border.width: volumeSlider.visualFocus ? 2 : 1
                    border.color: volumeSlider.visualFocus ? Theme.accent : Theme.line
                }
            }
            Text {
                objectName: "volumeValue"
                anchors.verticalCenter: parent.verticalCenter
                text: page.backend.voice_volume + "%"
                textFormat: Text.PlainText
                color: page.panel.secondaryColor
            }
        }

        SectionTitle { panel: page.panel; text: page.panel.tr("Язык", "Language") }
        Row {
            spacing: 8
            ChoiceButton {
                objectName: "language_ru"
                text: page.panel.tr("Русский", "Russian")
                selected: page.backend.language === "ru"
                onChosen: page.backend.update_language("ru")
            }
            ChoiceButton {
                objectName: "language_en"
                text: "English"
                selected: page.backend.language === "en"
                onChosen: page.backend.update_language("en")
            }
        }
    }

    // The slider's value follows the backend, also after the user moved it.
    Connections {
        target: page.backend
        function onVoice_volumeChanged() { volumeSlider.value = Qt.binding(function () { return page.backend.voice_volume }) }
    }
}

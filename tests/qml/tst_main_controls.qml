import QtQuick
import QtTest
import Quoralin.Orvik

TestCase {
    id: testCase
    name: "SharedControls"
    width: 400
    height: 400
    when: windowShown
    visible: true

    Component {
        id: areaComponent
        AccessibleMouseArea {
            property int count: 0
            width: 40; height: 40
            accessibleName: "Do it"
            onActivated: ++count
        }
    }
    Component { id: fieldComponent; StyledField { width: 200 } }
    Component { id: buttonComponent; PrimaryButton { text: "Go"; width: 120 } }
    Component { id: avatarComponent; InitialAvatar { initials: "AB" } }
    Component { id: iconButtonComponent; DialogIconButton { iconName: "close" } }

    function cleanup() { Theme.reducedMotion = false; Theme.dark = true }

    function test_area_keys_data() {
        return [
            { tag: "return", key: Qt.Key_Return, fires: 1 },
            { tag: "space", key: Qt.Key_Space, fires: 1 },
            { tag: "keypad enter", key: Qt.Key_Enter, fires: 0 },
            { tag: "letter", key: Qt.Key_A, fires: 0 },
        ]
    }

    function test_area_keys(data) {
        const area = createTemporaryObject(areaComponent, testCase)
        area.forceActiveFocus()
        verify(area.activeFocus)
        keyClick(data.key)
        compare(area.count, data.fires)
        compare(area.Accessible.name, "Do it")
        compare(area.Accessible.role, Accessible.Button)
    }

    function test_area_clicks() {
        const area = createTemporaryObject(areaComponent, testCase)
        mouseClick(area)
        compare(area.count, 1)
        verify(!area.activeFocus, "a click leaves the focus alone")
        mouseDoubleClickSequence(area)
        compare(area.count, 3)
        compare(area.containsMouse, false)
        area.enabled = false
        mouseClick(area)
        area.forceActiveFocus()
        keyClick(Qt.Key_Return)
        compare(area.count, 3)
    }

    function test_field_label_and_border() {
        const field = createTemporaryObject(fieldComponent, testCase)
        compare(field.Accessible.name, "")
        const label = findChild(field, "fieldLabel")
        verify(!label.visible)
        field.placeholderText = "Имя"
        compare(field.Accessible.name, "Имя")
        verify(label.visible)
        compare(label.text, "Имя")
        compare(field.background.border.width, 1)
        verify(Qt.colorEqual(field.background.border.color, Theme.line))
        Theme.reducedMotion = true
        field.forceActiveFocus()
        compare(field.background.border.width, 2)
        verify(Qt.colorEqual(field.background.border.color, Theme.accent))
        field.text = "typed"
        compare(label.y, 6)
        verify(Qt.colorEqual(field.placeholderTextColor, "transparent"))
    }

    function test_primary_button_states() {
        Theme.reducedMotion = true
        const button = createTemporaryObject(buttonComponent, testCase)
        compare(button.height, 48)
        verify(Qt.colorEqual(button.background.color, Theme.accent))
        button.enabled = false
        verify(Qt.colorEqual(button.background.color, Theme.surface2))
        verify(Qt.colorEqual(button.contentItem.color, Theme.textSecondary))
        mousePress(button)
        verify(Qt.colorEqual(button.background.color, Theme.surface2))
        mouseRelease(button)
        button.enabled = true
        verify(Qt.colorEqual(button.contentItem.color, Theme.accentForeground))
        button.forceActiveFocus(Qt.TabFocusReason)
        compare(button.background.border.width, 2)
    }

    function test_icon_button_and_avatar() {
        const button = createTemporaryObject(iconButtonComponent, testCase)
        compare(button.width, 44)
        const image = button.contentItem.children[0]
        compare(String(image.source), Theme.headerIcon("close"))
        tryCompare(image, "status", Image.Ready)
        mouseClick(button)
        compare(button.background.border.width, 2)

        const avatar = createTemporaryObject(avatarComponent, testCase, { height: 38, width: 38 })
        compare(avatar.radius, 19)
        verify(Qt.colorEqual(avatar.color, "#31546d"))
    }
}

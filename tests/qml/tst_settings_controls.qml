import QtQuick
import QtQuick.Controls
import QtTest
import Quoralin.Orvik
import Quoralin.Testing

TestCase {
    id: testCase
    name: "SettingsControls"
    width: 600
    height: 400
    visible: true
    when: windowShown

    Component { id: fakeComponent; FakeChatBackend {} }
    property QtObject panel: QtObject {
            property var backend
            property color surface1: "#121B2B"
            property color surface2: "#1C2940"
            property color lineColor: "#2A3952"
            property color primaryColor: "#F4F6FB"
            property color secondaryColor: "#9EABC0"
            property color accentColor: "#4DA3FF"
    }
    Component {
        id: switchComponent
        Item {
            width: 500
            height: 200
            property alias row: row
            property var asked: []
            property bool value: false
            SettingSwitch {
                id: row
                panel: testCase.panel
                title: "Уведомления"
                description: "Показывать новые сообщения"
                checked: parent.value
                onToggled: function (v) { parent.asked.push(v) }
            }
        }
    }
    Component { id: buttonComponent; PanelButton { panel: testCase.panel; text: "Сохранить" } }
    Component { id: fieldComponent; ProfileField { panel: testCase.panel; width: 200 } }
    Component { id: titleComponent; SectionTitle { panel: testCase.panel; text: "Тема" } }

    property var backend

    function init() {
        failOnWarning(/./)
        backend = createTemporaryObject(fakeComponent, testCase)
        panel.backend = backend
    }

    function knob(row) { return findChild(row, "settingSwitchKnob") }
    function area(row) { return findChild(row, "settingSwitchRow") }
    function control(row) { return findChild(row, "settingSwitchControl") }

    function test_row_actions_ask_without_changing_data() {
        return [
            { tag: "click", act: function (row) { mouseClick(area(row)) }, asks: true },
            { tag: "space", act: function (row) { area(row).forceActiveFocus(); keyClick(Qt.Key_Space) }, asks: true },
            { tag: "return", act: function (row) { area(row).forceActiveFocus(); keyClick(Qt.Key_Return) }, asks: true },
            { tag: "keypad enter", act: function (row) { area(row).forceActiveFocus(); keyClick(Qt.Key_Enter) }, asks: false },
            { tag: "press action", act: function (row) { area(row).Accessible.pressAction() }, asks: true },
        ]
    }
    function test_row_actions_ask_without_changing(data) {
        const stage = createTemporaryObject(switchComponent, testCase)
        data.act(stage.row)
        compare(stage.asked, data.asks ? [true] : [])
        compare(stage.row.checked, false, "the row shows the bound value only")
        compare(control(stage.row).checked, false)
        // The same request again, since nothing changed.
        data.act(stage.row)
        compare(stage.asked, data.asks ? [true, true] : [])
    }

    function test_switch_click_turns_over_and_follows_the_row_again() {
        backend.reduced_motion = true
        const stage = createTemporaryObject(switchComponent, testCase)
        mouseClick(control(stage.row))
        compare(stage.asked, [true])
        // Nothing stored the value: the switch shows the row's value again.
        compare(control(stage.row).checked, false)
        stage.value = true
        compare(control(stage.row).checked, true)
        compare(knob(stage.row).x, 21)
        control(stage.row).forceActiveFocus()
        keyClick(Qt.Key_Space)
        compare(stage.asked, [true, false])
    }

    function test_knob_motion() {
        const stage = createTemporaryObject(switchComponent, testCase)
        stage.value = true
        verify(knob(stage.row).x < 21, "the knob slides")
        tryCompare(knob(stage.row), "x", 21)
        backend.reduced_motion = true
        stage.value = false
        compare(knob(stage.row).x, 3, "reduced motion jumps")
    }

    function test_switch_strip_is_not_the_row() {
        const stage = createTemporaryObject(switchComponent, testCase)
        const row = stage.row
        compare(area(row).width, row.width - 64)
        mouseMove(row, row.width - 30, row.height / 2)
        verify(Qt.colorEqual(row.color, "transparent"))
        mouseMove(row, 40, row.height / 2)
        verify(Qt.colorEqual(row.color, panel.surface2))
        mouseClick(row, row.width - 4, 4)
        compare(stage.asked, [], "the corner beside the switch is nothing")
    }

    function test_row_geometry_focus_and_accessibility() {
        const stage = createTemporaryObject(switchComponent, testCase)
        const row = stage.row
        compare(row.width, 500)
        const copy = row.children[0]
        const oneLine = row.height
        compare(oneLine, Math.max(60, copy.implicitHeight + 24))
        row.description = "Очень длинное описание настройки, ".repeat(8)
        tryVerify(() => row.height > oneLine + 30, 1000, "a long description wraps and the row grows")
        compare(row.height, copy.implicitHeight + 24)
        compare(control(row).Accessible.name, "Уведомления")
        compare(control(row).Accessible.description, row.description)
        compare(area(row).Accessible.role, Accessible.CheckBox)
        stage.value = true
        compare(area(row).Accessible.checked, true)
        // The switch takes the focus by Tab before the row's own area.
        control(row).forceActiveFocus()
        keyClick(Qt.Key_Tab)
        verify(area(row).activeFocus)
        compare(row.border.width, 2)
        verify(Qt.colorEqual(row.border.color, panel.accentColor))
    }

    function test_panel_button_looks() {
        const button = createTemporaryObject(buttonComponent, testCase)
        compare(button.height, 44)
        compare(button.font.pixelSize, 16)
        compare(button.width, button.contentItem.implicitWidth + 24)
        verify(Qt.colorEqual(button.background.color, panel.surface2))
        verify(Qt.colorEqual(button.contentItem.color, panel.primaryColor))
        button.checkable = true
        button.checked = true
        verify(Qt.colorEqual(button.background.color, panel.accentColor))
        verify(Qt.colorEqual(button.contentItem.color, "white"))
        button.enabled = false
        compare(button.background.opacity, 0.5)
        compare(button.contentItem.opacity, 1)
        button.enabled = true
        button.forceActiveFocus()
        compare(button.background.border.width, 2)
        button.width = 40
        verify(button.contentItem.truncated, "a label wider than the button ends in an ellipsis")
    }

    function test_field_border_and_caption() {
        const field = createTemporaryObject(fieldComponent, testCase)
        compare(field.background.border.width, 1)
        verify(Qt.colorEqual(field.background.border.color, panel.lineColor))
        field.forceActiveFocus()
        compare(field.background.border.width, 2)
        verify(Qt.colorEqual(field.background.border.color, panel.accentColor))
        field.focus = false
        compare(field.background.border.width, 1)
        compare(field.padding, 10)
        const title = createTemporaryObject(titleComponent, testCase)
        compare(title.text, "Тема", "the capitals come from the font")
        compare(title.font.capitalization, Font.AllUppercase)
        compare(title.font.pixelSize, 11)
    }
}

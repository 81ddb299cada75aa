import QtQuick
import Quoralin.Orvik

// The small caption above a group of settings; the capitals come from the font.
Text {
    required property var panel

    textFormat: Text.PlainText
    color: panel.accentColor
    font.family: Typography.family
    font.pixelSize: 11
    font.weight: Font.DemiBold
    font.capitalization: Font.AllUppercase
}

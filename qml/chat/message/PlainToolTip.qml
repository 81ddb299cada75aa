import QtQuick
import QtQuick.Controls.Basic

// A tool tip for text that comes from outside (send errors, peers' file names): the shared
// attached tool tip guesses rich text from the content, this one never renders markup.
ToolTip {
    id: tip
    contentItem: Text {
        text: tip.text
        textFormat: Text.PlainText
        font: tip.font
        wrapMode: Text.Wrap
        color: tip.palette.toolTipText
    }
}

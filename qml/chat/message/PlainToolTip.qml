import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import "../../controls/ToolTipCover.js" as Cover

// A tool tip for text that comes from outside (send errors, peers' file names): the shared
// attached tool tip guesses rich text from the content, this one never renders markup.
ToolTip {
    id: tip
    // Not over a popup that lies over its item (ToolTipGuard).
    Component.onCompleted: Cover.register(tip)
    Component.onDestruction: Cover.unregister(tip)
    onVisibleChanged: Cover.update(tip, T.Overlay.overlay)
    onOpenedChanged: Cover.update(tip, T.Overlay.overlay)
    contentItem: Text {
        text: tip.text
        textFormat: Text.PlainText
        font: tip.font
        wrapMode: Text.Wrap
        color: tip.palette.toolTipText
    }
}

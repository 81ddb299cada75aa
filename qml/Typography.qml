pragma Singleton
import QtQml

QtObject {
    // The desktop's own interface font (Qt takes it from the platform theme).
    readonly property string family: Qt.application.font.family
    // A colour emoji font the install brings (fonts-noto-color-emoji).
    readonly property string emojiFamily: "Noto Color Emoji"
    readonly property int bodySize: 16
    readonly property real bodyLineHeight: 24.8

    // Code blocks stand on a padded box and tables draw their grid, in tints that read on
    // either bubble colour of either theme. Qt Quick draws a table's grid from the table's own
    // border (the cells' borders only lay out), so the table carries it too. A code block's
    // own background paints only behind its lines, in stripes: the box is a one-cell table.
    readonly property string blockStyle:
        "pre { font-family: monospace; margin: 0px; }"
        + " code { background-color: rgba(0, 0, 0, 0.16); font-family: monospace; }"
        + " pre code { background-color: transparent; }"
        + " table { border-collapse: collapse; margin-top: 4px; margin-bottom: 4px;"
        + " border-width: 1px; border-style: solid; border-color: rgba(140, 160, 185, 0.8); }"
        + " th, td { border-width: 1px; border-style: solid; border-color: rgba(140, 160, 185, 0.55);"
        + " padding: 4px 8px; }"
        + " table.code { background-color: rgba(0, 0, 0, 0.14); border-width: 0px; margin-top: 6px;"
        + " margin-bottom: 6px; }"
        + " td.code { border-width: 0px; padding: 8px; }"
        // A quote stands in a tinted box of its own, in italics; like a code block it is a
        // one-cell table, since rich text paints a block's background only behind its lines.
        + " table.quote { background-color: rgba(140, 160, 185, 0.22); border-width: 0px; margin-top: 4px;"
        + " margin-bottom: 4px; }"
        + " td.quote { border-width: 0px; padding: 4px 10px; font-style: italic; }"

    // One emoji: a pictograph outside the basic plane (its surrogate pair), a symbol of the
    // basic plane asked for as emoji (U+FE0F), or a keycap; with its modifiers and tags.
    readonly property var emojiRun: new RegExp(
        "(?:(?:[\\uD83C-\\uD83E][\\uDC00-\\uDFFF]|[\\u00A9\\u00AE\\u203C-\\u3299]\\uFE0F|[0-9#*]\\uFE0F?\\u20E3)"
        + "(?:\\uFE0F|\\u20E3|\\uDB40[\\uDC20-\\uDC7F])*"
        + "(?:\\u200D(?:[\\uD83C-\\uD83E][\\uDC00-\\uDFFF]|[\\u00A9\\u00AE\\u203C-\\u3299])(?:\\uFE0F|\\uDB40[\\uDC20-\\uDC7F])*)*)+",
        "g")

    // Runs of emoji in the text between tags go to the colour emoji font as one piece. Its
    // variation selectors are left out: Qt 6.4 gives them a font of their own, which breaks a
    // joined sequence (🏳️‍🌈) apart; the emoji font draws emoji as emoji without them.
    function colourEmoji(html) {
        const parts = String(html).split(/(<[^>]*>)/)
        for (let i = 0; i < parts.length; i += 2) {
            if (parts[i] === "")
                continue
            parts[i] = parts[i].replace(emojiRun, function (run) {
                return "<span style=\"font-family: '" + emojiFamily + "'\">" + run.replace(/\uFE0F/g, "") + "</span>"
            })
        }
        return parts.join("")
    }

    // The argument is our own rendered HTML and passes through untouched but for the code
    // boxes. A body shown before or without its rendering (replies, very long texts) is
    // escaped text with its line breaks as newlines, which rich text would run together.
    // `linkColor`, when given, colours the links.
    function messageHtml(html, linkColor) {
        let body = String(html)
        if (body.length > 0 && body[0] !== "<")
            body = body.replace(/\n/g, "<br />")
        else
            body = body.replace(/\n<\/code><\/pre>/g, "</code></pre>")
                       .replace(/<pre>/g, "<table class=\"code\" width=\"100%\" cellspacing=\"0\"><tr><td class=\"code\"><pre>")
                       .replace(/<\/pre>/g, "</pre></td></tr></table>")
                       .replace(/<blockquote>/g, "<table class=\"quote\" width=\"100%\" cellspacing=\"0\"><tr><td class=\"quote\">")
                       .replace(/<\/blockquote>/g, "</td></tr></table>")
        const links = linkColor !== undefined ? " a { color: " + String(linkColor) + "; }" : ""
        return "<style>p, div, li { line-height: " + bodyLineHeight + "px; } " + blockStyle + links + "</style><div>"
            + colourEmoji(body) + "</div>"
    }
}

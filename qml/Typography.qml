pragma Singleton
import QtQml

QtObject {
    readonly property string family: "Segoe UI"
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
        const links = linkColor !== undefined ? " a { color: " + String(linkColor) + "; }" : ""
        return "<style>p, div, li { line-height: " + bodyLineHeight + "px; } " + blockStyle + links + "</style><div>"
            + body + "</div>"
    }
}

pragma Singleton
import QtQml

QtObject {
    readonly property string family: "Segoe UI"
    readonly property int bodySize: 16
    readonly property real bodyLineHeight: 24.8

    // Code blocks stand on a box and tables draw their grid, in tints that read on either
    // bubble colour of either theme. Qt Quick draws a table's grid from the table's own
    // border (the cells' borders only lay out), so the table carries it too.
    readonly property string blockStyle:
        "pre { background-color: rgba(0, 0, 0, 0.22); font-family: monospace; }"
        + " code { background-color: rgba(0, 0, 0, 0.16); font-family: monospace; }"
        + " table { border-collapse: collapse; margin-top: 4px; margin-bottom: 4px;"
        + " border-width: 1px; border-style: solid; border-color: rgba(140, 160, 185, 0.8); }"
        + " th, td { border-width: 1px; border-style: solid; border-color: rgba(140, 160, 185, 0.55);"
        + " padding: 4px 8px; }"

    // The argument is our own rendered HTML and passes through untouched.
    function messageHtml(html) {
        return "<style>p, div, li { line-height: " + bodyLineHeight + "px; } " + blockStyle + "</style><div>"
            + html + "</div>"
    }
}

pragma Singleton
import QtQml

QtObject {
    readonly property string family: "Segoe UI"
    readonly property int bodySize: 16
    readonly property real bodyLineHeight: 24.8

    // The argument is our own rendered HTML and passes through untouched.
    function messageHtml(html) {
        return "<style>p, div, li { line-height: " + bodyLineHeight + "px; }</style><div>" + html + "</div>"
    }
}

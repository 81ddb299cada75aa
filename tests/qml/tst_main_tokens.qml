import QtQuick
import QtTest
import Quoralin.Orvik

TestCase {
    name: "Tokens"

    function cleanup() {
        Theme.dark = true
        Theme.reducedMotion = false
    }

    function test_typography() {
        compare(Typography.family, "Segoe UI")
        compare(Typography.bodySize, 16)
        compare(Typography.bodyLineHeight, 24.8)
        const style = "<style>p, div, li { line-height: 24.8px; } " + Typography.blockStyle + "</style><div>"
        verify(Typography.blockStyle.indexOf("pre {") >= 0 && Typography.blockStyle.indexOf("td {") >= 0)
        compare(Typography.messageHtml(""), style + "</div>")
        compare(Typography.messageHtml("<b>x</b> & <i>"), style + "<b>x</b> & <i></div>")
    }

    // What the bubble gets: escaped text keeps its lines; a code block stands in a box of its
    // own without the empty line its closing newline would make.
    function test_message_html_data() {
        return [
            { tag: "escaped lines", html: "a &lt;b&gt;\nsecond\n\nfourth",
              body: "a &lt;b&gt;<br />second<br /><br />fourth" },
            { tag: "rendered text", html: "<p>one<br />\ntwo</p>\n", body: "<p>one<br />\ntwo</p>\n" },
            { tag: "code block", html: "<pre><code class=\"language-cpp\">int x;\nint y;\n</code></pre>\n",
              body: "<table class=\"code\" width=\"100%\" cellspacing=\"0\"><tr><td class=\"code\">"
                    + "<pre><code class=\"language-cpp\">int x;\nint y;</code></pre></td></tr></table>\n" },
            { tag: "escaped tag", html: "<p>&lt;pre&gt;</p>\n", body: "<p>&lt;pre&gt;</p>\n" },
        ]
    }

    function test_message_html(data) {
        const style = "<style>p, div, li { line-height: 24.8px; } " + Typography.blockStyle + "</style><div>"
        compare(Typography.messageHtml(data.html), style + data.body + "</div>")
    }

    function test_palette_data() {
        return [
            { tag: "dark", dark: true, values: {
                surface0: "#0E1621", surface1: "#17212B", surface2: "#202B36", surface3: "#2B5278",
                line: "#2B3946", textPrimary: "#F0F3F5", textSecondary: "#91A3B4", outgoing: "#2B5278",
                incoming: "#202B36", raised: "#18253A", outgoingMetadata: "#BED4E8", accentSoft: "#203C55",
                mediaOutline: "#1AFFFFFF" } },
            { tag: "light", dark: false, values: {
                surface0: "#DCE6EE", surface1: "#FFFFFF", surface2: "#F2F5F7", surface3: "#E2F1FF",
                line: "#DCE3E8", textPrimary: "#17212B", textSecondary: "#6F8192", outgoing: "#E2F1FF",
                incoming: "#FFFFFF", raised: "#FFFFFF", outgoingMetadata: "#465D72", accentSoft: "#E8F3FD",
                mediaOutline: "#1A000000" } },
        ]
    }

    function test_palette(data) {
        Theme.dark = data.dark
        const common = { accent: "#3390EC", accentForeground: "#FFFFFF", accentDark: "#2785DA",
                         success: "#2CA45C", danger: "#D84A4A" }
        for (const k in common) verify(Qt.colorEqual(Theme[k], common[k]), k)
        for (const k in data.values) verify(Qt.colorEqual(Theme[k], data.values[k]), k + " " + Theme[k])
    }

    function test_header_icon() {
        Theme.dark = true
        compare(Theme.headerIcon("more"), "qrc:/qt/qml/Quoralin/Orvik/qml/assets/pulse/more.svg")
        Theme.dark = false
        compare(Theme.headerIcon("more"), "qrc:/qt/qml/Quoralin/Orvik/qml/assets/icons/more-light.svg")
    }

    function test_motion_data() {
        return [
            { tag: "full", reduced: false, v: [1, 110, 160, 200, 200, 180, 240, 220] },
            { tag: "reduced", reduced: true, v: [0, 0, 60, 60, 60, 60, 60, 0] },
        ]
    }

    function test_motion(data) {
        const names = ["instant", "hover", "badge", "message", "selection", "popover", "dialog", "scroll"]
        Theme.reducedMotion = data.reduced
        const own = createTemporaryObject(policy, null, { reduced: data.reduced })
        for (let i = 0; i < names.length; ++i) {
            compare(own[names[i]], data.v[i], names[i])
            compare(Theme.motion[names[i]], data.v[i], "shared " + names[i])
        }
        compare(own.enterEasing, Easing.OutCubic)
        compare(own.exitEasing, Easing.InCubic)
    }

    Component { id: policy; MotionPolicy { reduced: false } }

    function test_system_appearance() {
        verify(["portal", "palette"].indexOf(SystemAppearance.source) >= 0)
        compare(typeof SystemAppearance.dark, "boolean")
    }
}

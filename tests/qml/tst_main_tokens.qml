import QtQuick
import QtTest
import Quoralin.Orvik

TestCase {
    id: testRoot
    name: "Tokens"

    function cleanup() {
        Theme.dark = true
        Theme.reducedMotion = false
    }

    function test_typography() {
        // The desktop's interface font, not a family this system may not have.
        compare(Typography.family, Qt.application.font.family)
        verify(Typography.family !== "" && Typography.family !== "Segoe UI")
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
            { tag: "quote", html: "<blockquote>\n<p>сказано</p>\n</blockquote>\n",
              body: "<table class=\"quote\" width=\"100%\" cellspacing=\"0\"><tr><td class=\"quote\">\n<p>сказано</p>\n"
                    + "</td></tr></table>\n" },
        ]
    }

    function test_message_html(data) {
        const style = "<style>p, div, li { line-height: 24.8px; } " + Typography.blockStyle + "</style><div>"
        compare(Typography.messageHtml(data.html), style + data.body + "</div>")
    }

    // Emoji runs between tags go to the colour font whole, without their variation selectors;
    // tags, attributes and other text stay as they are.
    function test_colour_emoji_data() {
        const span = function (s) { return "<span style=\"font-family: 'Noto Color Emoji'\">" + s + "</span>" }
        return [
            { tag: "joined flag", html: "<p>\u{1F3F3}\uFE0F\u200D\u{1F308}</p>", body: "<p>" + span("\u{1F3F3}\u200D\u{1F308}") + "</p>" },
            { tag: "heart on fire", html: "a \u2764\uFE0F\u200D\u{1F525} b", body: "a " + span("\u2764\u200D\u{1F525}") + " b" },
            { tag: "a run with a skin tone", html: "\u{1F44D}\u{1F3FD}\u{1F600}!", body: span("\u{1F44D}\u{1F3FD}\u{1F600}") + "!" },
            { tag: "flag of two letters", html: "\u{1F1F7}\u{1F1FA}", body: span("\u{1F1F7}\u{1F1FA}") },
            { tag: "keycap", html: "1\uFE0F\u20E3 and 1", body: span("1\u20E3") + " and 1" },
            { tag: "symbol as emoji only when asked", html: "\u2764 \u2764\uFE0F \u2192", body: "\u2764 " + span("\u2764") + " \u2192" },
            { tag: "not inside a tag", html: "<a href=\"https://x/\u{1F600}\">\u{1F600}</a>",
              body: "<a href=\"https://x/\u{1F600}\">" + span("\u{1F600}") + "</a>" },
            { tag: "plain text", html: "Привет, <b>мир</b>", body: "Привет, <b>мир</b>" },
        ]
    }

    function test_colour_emoji(data) {
        compare(Typography.colourEmoji(data.html), data.body)
    }

    // Drawn, a joined sequence is one picture as wide as one emoji, not two; a quote has a
    // style of its own.
    function test_emoji_and_quote_render() {
        const make = function (html) {
            return Qt.createQmlObject("import QtQuick; Text { textFormat: Text.RichText; font.pixelSize: 16 }", testRoot)
        }
        const one = make(), joined = make(), apart = make()
        one.text = Typography.messageHtml("<p>\u{1F600}</p>")
        joined.text = Typography.messageHtml("<p>\u{1F3F3}\uFE0F\u200D\u{1F308}</p>")
        apart.text = Typography.messageHtml("<p>\u{1F3F3}\u{1F308}</p>")
        verify(one.contentWidth > 0)
        verify(Math.abs(joined.contentWidth - one.contentWidth) <= 2, joined.contentWidth + " vs " + one.contentWidth)
        verify(apart.contentWidth > one.contentWidth * 1.6)
        verify(Typography.blockStyle.indexOf("table.quote {") >= 0)
        const quote = make(), plain = make()
        quote.text = Typography.messageHtml("<blockquote>\n<p>цитата</p>\n</blockquote>")
        plain.text = Typography.messageHtml("<p>цитата</p>")
        verify(quote.contentWidth > plain.contentWidth, "indented")
        for (const t of [one, joined, apart, quote, plain]) t.destroy()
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

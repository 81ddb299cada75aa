// The Markdown writer and the link test, as pure functions, and the accessors over a store.
#include <gtest/gtest.h>

#include <string>

#include "quoralin/backend/markdown.hpp"
#include "quoralin/backend/model_reload.hpp"
#include "quoralin/backend/user_texts.hpp"
#include "seeded_store.hpp"

namespace {

using namespace quoralin::testing;
namespace backend = quoralin::backend;

// Checks how message text becomes HTML and plain text, which links count as openable, and how the
// message accessors use the rendered cache. Two tables of this struct go through render_markdown,
// and both outputs are compared exactly, so even a changed line break or attribute order fails a
// row. The fixture at the end loads a text row and a voice row, then empties and refills the cache
// to see the fallback and the rendered answer of the same accessors.
struct MarkdownCase {
    const char* name;
    std::string source;
    std::string html;
    std::string plain;
};

TEST(Markdown, HtmlAndPlainTextTable) {
    // Both boxes end in a line break, which the writer puts between the box and the item's text;
    // they differ only in the checked attribute.
    const std::string box = "<input disabled=\"\" type=\"checkbox\"/>\n";
    const std::string ticked = "<input disabled=\"\" type=\"checkbox\" checked=\"\"/>\n";
    // The two outputs follow different rules. Inline HTML is escaped in the first, while its tags
    // are left out of the second: "a <b>bold</b> c" gives "a bold c". An HTML block gives no plain
    // text at all. A task box becomes "[x] " or "[ ] " in plain text, and table cells are joined
    // with nothing between them, so the aligned table reads "abc123".
    const MarkdownCase cases[] = {
        {"emphasis", "Hello **bold** and *em*", "<p>Hello <strong>bold</strong> and <em>em</em></p>\n", "Hello bold and em"},
        {"typed line break", "one\ntwo", "<p>one<br />\ntwo</p>\n", "one\ntwo"},
        {"six typed lines", "a\nb\nc\nd\ne\nf", "<p>a<br />\nb<br />\nc<br />\nd<br />\ne<br />\nf</p>\n",
         "a\nb\nc\nd\ne\nf"},
        {"hard break", "a  \nb", "<p>a<br />\nb</p>\n", "a\nb"},
        {"inline html is text", "a <b>bold</b> c", "<p>a &lt;b&gt;bold&lt;/b&gt; c</p>\n", "a bold c"},
        {"html block is text", "<div>\nhi\n</div>", "&lt;div&gt;\nhi\n&lt;/div&gt;\n", ""},
        {"image keeps its description", "see ![alt *text*](https://x.org/i.png)", "<p>see alt <em>text</em></p>\n",
         "see alt text"},
        {"tight task list", "- [x] done", "<ul>\n<li>" + ticked + "done</li>\n</ul>\n", "[x] done"},
        {"loose task list", "- [ ] a\n\n- [x] b",
         "<ul>\n<li>\n<p>" + box + "a</p>\n</li>\n<li>\n<p>" + ticked + "b</p>\n</li>\n</ul>\n", "[ ] a\n[x] b"},
        {"aligned table", "| a | b | c |\n|:-:|--:|:--|\n| 1 | 2 | 3 |",
         "<table><thead><tr><th style=\"text-align: center\">a</th><th style=\"text-align: right\">b</th>"
         "<th style=\"text-align: left\">c</th></tr></thead><tbody>\n<tr><td style=\"text-align: center\">1</td>"
         "<td style=\"text-align: right\">2</td><td style=\"text-align: left\">3</td></tr>\n</tbody></table>\n",
         "abc123"},
        {"plain table column", "| a |\n|---|", "<table><thead><tr><th>a</th></tr></thead><tbody>\n</tbody></table>\n", "a"},
        {"strikethrough, no math", "~~gone~~ $x$", "<p><del>gone</del> $x$</p>\n", "gone $x$"},
        // The window strikes what stands in del, wherever it stands.
        {"strikethrough in cells and around emphasis", "| ~~a~~ |\n|---|\n| ~~*b*~~ c |",
         "<table><thead><tr><th><del>a</del></th></tr></thead><tbody>\n<tr><td><del><em>b</em></del> c</td></tr>\n"
         "</tbody></table>\n",
         "ab c"},
        {"heading attributes", "# Title {#top .a .b data=x \"q flag}",
         "<h1 id=\"top\" class=\"a b\" data=\"x\" &quot;q=\"\" flag=\"\">Title</h1>\n", "Title"},
        {"heading styles and handlers dropped", "# T {#t style=font-size:200px onclick=alert(1) OnLoad=x Style=y data-on=z}",
         "<h1 id=\"t\" data-on=\"z\">T</h1>\n", "T"},
        {"heading without attributes", "## Plain *h*", "<h2>Plain <em>h</em></h2>\n", "Plain h"},
        {"fenced code with info", "```rust extra\nfn main() {}\n```", "<pre><code class=\"language-rust\">fn main() {}\n</code></pre>\n",
         "fn main() {}"},
        {"indented code", "    code <x>", "<pre><code>code &lt;x&gt;\n</code></pre>\n", "code <x>"},
        {"inline code", "`a<b` & c", "<p><code>a&lt;b</code> &amp; c</p>\n", "a<b & c"},
        {"block quote", "> quote", "<blockquote>\n<p>quote</p>\n</blockquote>\n", "quote"},
        {"ordered list from 3", "3. a\n4. b", "<ol start=\"3\">\n<li>a</li>\n<li>b</li>\n</ol>\n", "a\nb"},
        {"ordered list from 1", "1. a", "<ol>\n<li>a</li>\n</ol>\n", "a"},
        {"thematic break", "para\n\n---\n\nnext", "<p>para</p>\n<hr />\n<p>next</p>\n", "para\n\n---\nnext"},
        {"nested list placement", "- a\n  - b", "<ul>\n<li>a\n<ul>\n<li>b</li>\n</ul>\n</li>\n</ul>\n", "ab"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since all rows share the same two checks.
        SCOPED_TRACE(c.name);
        const auto out = backend::render_markdown(c.source);
        EXPECT_EQ(out.html, c.html);
        EXPECT_EQ(out.plain_text, c.plain);
    }
}

// A refused link loses only its anchor; its text stays, with its own emphasis. The e-mail autolink
// is refused because its target carries no scheme, while the same kind of address written with
// mailto: keeps its anchor.
TEST(Markdown, LinksAreWrittenOnlyWhenSafe) {
    // Addresses are escaped twice over: a space becomes %20 and é its UTF-8 bytes %C3%A9, then
    // quotes and ampersands become HTML entities so that they cannot end the attribute.
    const MarkdownCase cases[] = {
        {"https link", "[site](https://example.com/a?b=1&c=2)", "<p><a href=\"https://example.com/a?b=1&amp;c=2\">site</a></p>\n",
         "site"},
        {"title and escaping", "[t](<https://x.org/a b?q='x'&y=é> \"ti\\\"tle\")",
         "<p><a href=\"https://x.org/a%20b?q=&#x27;x&#x27;&amp;y=%C3%A9\" title=\"ti&quot;tle\">t</a></p>\n", "t"},
        {"mailto link", "[mail](mailto:a@b.c)", "<p><a href=\"mailto:a@b.c\">mail</a></p>\n", "mail"},
        {"uri autolink", "<https://x.org>", "<p><a href=\"https://x.org\">https://x.org</a></p>\n", "https://x.org"},
        {"other scheme", "[x](javascript:alert(1))", "<p>x</p>\n", "x"},
        {"user name", "[u](https://user@example.com)", "<p>u</p>\n", "u"},
        {"relative", "[rel](/path)", "<p>rel</p>\n", "rel"},
        {"e-mail autolink has no scheme", "write <a@b.c>", "<p>write a@b.c</p>\n", "write a@b.c"},
        {"text stays around a dropped link", "a [*b*](ftp://x) c", "<p>a <em>b</em> c</p>\n", "a b c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = backend::render_markdown(c.source);
        EXPECT_EQ(out.html, c.html);
        EXPECT_EQ(out.plain_text, c.plain);
    }
}

TEST(Markdown, LongTextsAreEscapedNotParsed) {
    // One byte past the limit of 4096, the asterisks come back unchanged in both outputs; one
    // fewer and they are parsed as a thematic break.
    const std::string over(4097, '*');
    EXPECT_EQ(backend::render_markdown(over).html, over);
    EXPECT_EQ(backend::render_markdown(over).plain_text, over);
    EXPECT_EQ(backend::render_markdown(std::string(4096, '*')).html, "<hr />\n") << "4096 bytes are still parsed";

    // This text is 13 + 4096 = 4109 bytes long. Past the limit the HTML is the escaped source
    // without a paragraph around it, and its line break stays a bare newline instead of <br />.
    // The plain text equals the source, tags included.
    const std::string raw = "<b>x</b> & y\n" + std::string(4096, 'z');
    const auto out = backend::render_markdown(raw);
    EXPECT_EQ(out.html, "&lt;b&gt;x&lt;/b&gt; &amp; y\n" + std::string(4096, 'z'));
    EXPECT_EQ(out.plain_text, raw);
}

// The accepted rows use http, https or mailto in either letter case, and spaces around the link do
// not count. A web link needs a host and may carry no user name or password; a port above 65535, a
// malformed IP address or a control character inside also refuses it. A mailto link needs its
// address before the question mark, so a recipient given only as ?to= is not enough.
TEST(SafeLink, Table) {
    const struct {
        const char* link;
        bool safe;
    } cases[] = {
        {"https://example.com/path?q=1", true},
        {"HTTP://EXAMPLE.COM", true},
        {"  https://example.com  ", true},
        {"mailto:anna@example.com?subject=hi", true},
        {"https://пример.рф/", true},
        {"http://127.0.0.1:8080/", true},
        {"https://[::1]/x", true},
        {"", false},
        {"   ", false},
        {"ftp://example.com", false},
        {"javascript:alert(1)", false},
        {"data:text/html,x", false},
        {"https://", false},
        {"https:///", false},
        {"mailto:?to=anna@example.com", false},
        {"mailto:anna#@example.com", false},
        {"https://user:pw@example.com", false},
        {"https://user@example.com", false},
        {"https://:pw@example.com", false},
        {"https://exa\tmple.com", false},
        {"https://example.com/\nx", false},
        {"https://x\u0085y.com", false},
        {"/relative", false},
        {"a@b.c", false},
        {"https://example.com:99999", false},
        {"https://1.2.3.999/", false},
        {"https://exa mple.com", false},
        {"https://ex%40ample.com", false},
        {"https://[::zz]/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(backend::is_safe_link(c.link), c.safe);
    }
}

class MarkdownAccessorTest : public ::testing::Test, public SeededStore {
protected:
    // The text becomes row 0 and the voice note row 1; the test below addresses them by these
    // numbers, and row 2 is the first one past the end.
    void SetUp() override {
        add_account();
        add_conversation(uid(10), "Чат", 1000, uid(2));
        receive(uid(10), {{uid(100), "text", "**жирный** <b>x</b>"}, {uid(101), "voice", "Голосовое сообщение"}});
    }
};

TEST_F(MarkdownAccessorTest, CacheEntriesAndFallbacks) {
    auto b = make_backend();
    backend::reload_models(*b);
    // With no cache entry the accessors fall back to the stored body: the HTML is only escaped,
    // asterisks and all, and the plain text is the body itself.
    b->state_mut().timeline.markdown_cache.clear();
    EXPECT_EQ(b->message_markdown_html(0), QStringLiteral("**жирный** &lt;b&gt;x&lt;/b&gt;")) << "not rendered yet";
    EXPECT_EQ(b->message_plain_text(0), QStringLiteral("**жирный** <b>x</b>"));

    // Rendering the messages already loaded is enough to switch the accessors over; no reload is
    // needed.
    b->state_mut().timeline.markdown_cache = backend::render_markdown_cache(b->state().timeline.messages);
    // A negative row reads row 0.
    EXPECT_EQ(b->message_markdown_html(-1), QStringLiteral("<p><strong>жирный</strong> &lt;b&gt;x&lt;/b&gt;</p>\n"));
    EXPECT_EQ(b->message_plain_text(0), QStringLiteral("жирный x"));
    // The source is still the body as typed, whether or not the row has been rendered.
    EXPECT_EQ(b->message_markdown_source(0), QStringLiteral("**жирный** <b>x</b>"));

    EXPECT_EQ(b->message_markdown_source(1), QString()) << "only text rows have a source";
    // The expected text is computed by shown_text from the loaded body, so this ties the accessor
    // to that function and not to a fixed wording.
    EXPECT_EQ(b->message_plain_text(1), QString::fromStdString(backend::shown_text(b->state().timeline.messages[1].body)));
    EXPECT_EQ(b->message_markdown_html(2), QString());
    EXPECT_EQ(b->message_plain_text(2), QString());

    EXPECT_TRUE(b->is_safe_external_link(QStringLiteral("https://example.com")));
    EXPECT_FALSE(b->is_safe_external_link(QStringLiteral("file:///etc/passwd")));
}

}  // namespace

// Markdown of a message: cmark-gfm parses, our writer turns its tree into the bubble's HTML and
// the plain text. Raw HTML is shown as text, images as their description, unsafe links as their
// text, so nothing in a message can inject markup or an address the user did not see.
#include "quoralin/backend/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <memory>
#include <mutex>
#include <vector>

#include <quoralin/common/hex.hpp>

#include "messages/markdown_headings.hpp"

namespace quoralin::backend {
namespace {

// Must run before render_markdown looks the extensions up by name. With call_once a second thread
// waits until the first registration is complete, and later calls do nothing.
void register_extensions() {
    static std::once_flag once;
    std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

// The three deleters let unique_ptr own objects of the C library, so each early return in
// render_markdown still frees them.
struct ParserDeleter {
    void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
    void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterDeleter {
    void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

// Nodes without a literal give null, which a string_view must not be built from, so they read as
// empty. The view points into the node and ends with it, or with the next change of its literal.
std::string_view literal_of(cmark_node* node) {
    const char* text = cmark_node_get_literal(node);
    return text ? std::string_view(text) : std::string_view();
}

// Extension node types get their numbers when they are registered, so they cannot be case labels;
// the writer tells them apart by this name instead.
std::string_view type_name(cmark_node* node) {
    const char* name = cmark_node_get_type_string(node);
    return name ? std::string_view(name) : std::string_view();
}

// For text between tags only: quotes pass unchanged, so an attribute value needs append_attribute.
void append_body(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
}

// Writes a URL for use inside a double-quoted href. A percent sign is kept, so "%20" in the
// message is not escaped a second time, while a double quote becomes %22 and cannot end the
// attribute.
void append_link(std::string& out, std::string_view url) {
    static constexpr std::string_view kKept = "!#$%()*+,-./:;=?@^_~";
    for (const char c : url) {
        // Plain char may be signed; without the cast a byte from 0x80 up would give a negative
        // index into the hex digits below.
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || kKept.find(c) != kKept.npos) {
            out += c;
        } else if (c == '&') {
            out += "&amp;";
        } else if (c == '\'') {
            out += "&#x27;";
        } else {
            // Works byte by byte: a space (0x20) becomes %20, and a two-byte UTF-8 character C3 A9
            // becomes %C3%A9.
            out += '%';
            out += kHexDigitsUpper[u >> 4];
            out += kHexDigitsUpper[u & 0xF];
        }
    }
}

// In a tight list the paragraph tags are left out, so the text sits directly in its <li>. Both
// enter and exit ask this, which keeps opening and closing tags in step.
bool in_tight_list(cmark_node* paragraph) {
    cmark_node* item = cmark_node_parent(paragraph);
    if (!item || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
    cmark_node* list = cmark_node_parent(item);
    return list && cmark_node_get_list_tight(list) != 0;
}

// A task item still has the node type CMARK_NODE_ITEM; only its type string differs. That is why
// the ITEM cases of the writer handle it too.
bool is_task_item(cmark_node* node) { return type_name(node) == "tasklist"; }

const char* task_box(cmark_node* item) {
    return cmark_gfm_extensions_get_tasklist_item_checked(item) ? "<input disabled=\"\" type=\"checkbox\" checked=\"\"/>\n"
                                                                 : "<input disabled=\"\" type=\"checkbox\"/>\n";
}

// A loose task item carries its box inside its first paragraph.
bool box_goes_in_paragraph(cmark_node* item) {
    // An item without children, or one starting with something other than a paragraph, gives
    // false, and its box then follows the <li> directly.
    cmark_node* first = cmark_node_first_child(item);
    return first && cmark_node_get_type(first) == CMARK_NODE_PARAGRAPH && !in_tight_list(first);
}

// cmark-gfm reads <a@b.c> as a mailto link; the user wrote no scheme, so the address as
// written is what the link test judges.
std::string written_destination(cmark_node* link, std::string_view source) {
    // Any link that does not match the autolink form exactly returns its URL as parsed.
    std::string url(cmark_node_get_url(link) ? cmark_node_get_url(link) : "");
    cmark_node* child = cmark_node_first_child(link);
    if (!child || cmark_node_next(child) || cmark_node_get_type(child) != CMARK_NODE_TEXT) return url;
    const std::string_view text = literal_of(child);
    if (url.size() != text.size() + 7 || url.compare(0, 7, "mailto:") != 0 || url.compare(7, text.npos, text) != 0)
        return url;
    if (source.find("<" + std::string(text) + ">") == source.npos) return url;
    return std::string(text);
}

// Builds the HTML and the plain text side by side in one walk over the tree. Containers come as an
// enter and a matching exit, leaves as a single leaf call, all in document order. The source is
// held as a view, so it must outlive the writer.
class Writer {
public:
    explicit Writer(std::string_view source) : source_(source) {}

    void enter(cmark_node* node);
    void exit(cmark_node* node);
    void leaf(cmark_node* node);

    // Call it once and last: it moves both strings out of the writer.
    RenderedMarkdown finish() {
        while (!plain_.empty() && plain_.back() == '\n') plain_.pop_back();
        // Grown piece by piece, it holds up to as much again spare; the rendering cache keeps one
        // for every text row the timeline holds.
        html_.shrink_to_fit();
        return {std::move(html_), std::move(plain_)};
    }

private:
    // Takes finished markup and escapes nothing, so message text must go through put_body or be
    // escaped beforehand. An empty piece returns early because back() needs a character.
    void put(std::string_view piece) {
        if (piece.empty()) return;
        html_ += piece;
        at_line_start_ = piece.back() == '\n';
    }
    // The line-start flag can be read from the unescaped text, since escaping neither adds nor
    // removes a newline.
    void put_body(std::string_view text) {
        if (text.empty()) return;
        append_body(html_, text);
        at_line_start_ = text.back() == '\n';
    }
    // Block openings start on a line of their own.
    void open_block(std::string_view tag) {
        if (!at_line_start_) put("\n");
        put(tag);
    }
    // Adds a newline only where none stands yet, so a paragraph, its quote and its list item
    // closing in a row leave one newline and not three.
    void end_plain_block() {
        if (plain_.empty() || plain_.back() != '\n') plain_ += '\n';
    }
    void cell(cmark_node* node, bool opening);

    std::string_view source_;
    std::string html_;
    std::string plain_;
    // Starts true so that the first block gets no newline in front of it.
    bool at_line_start_ = true;
    // One verdict per link that is still open, pushed by enter and popped by exit, so that </a> is
    // written only where <a> was.
    std::vector<bool> links_;
};

void Writer::enter(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
    case CMARK_NODE_PARAGRAPH:
        if (in_tight_list(node)) return;
        open_block("<p>");
        // Tight paragraphs have returned above, so this is the same case box_goes_in_paragraph
        // accepts. The ITEM case leaves the box out then, and each task item gets exactly one.
        if (cmark_node* item = cmark_node_parent(node);
            item && is_task_item(item) && cmark_node_first_child(item) == node)
            put(task_box(item));
        return;
    case CMARK_NODE_HEADING: {
        std::string tag = "<h" + std::to_string(cmark_node_get_heading_level(node));
        // Has to happen on entering the heading: it cuts the attribute block off the last text
        // node before the walk reaches that node and prints it. Only the literal changes, not the
        // tree being iterated.
        tag += heading_attributes_html(take_heading_attributes(node));
        tag += '>';
        open_block(tag);
        return;
    }
    case CMARK_NODE_BLOCK_QUOTE: open_block("<blockquote>"); put("\n"); return;
    case CMARK_NODE_LIST:
        // A numbered list starting at 1 needs no attribute; one that begins with "3." opens as <ol
        // start="3">.
        if (cmark_node_get_list_type(node) == CMARK_BULLET_LIST) open_block("<ul>");
        else if (const int start = cmark_node_get_list_start(node); start == 1) open_block("<ol>");
        else open_block("<ol start=\"" + std::to_string(start) + "\">");
        put("\n");
        return;
    case CMARK_NODE_ITEM:
        open_block("<li>");
        if (is_task_item(node)) {
            if (!box_goes_in_paragraph(node)) put(task_box(node));
            plain_ += cmark_gfm_extensions_get_tasklist_item_checked(node) ? "[x] " : "[ ] ";
        }
        return;
    case CMARK_NODE_EMPH: put("<em>"); return;
    case CMARK_NODE_STRONG: put("<strong>"); return;
    case CMARK_NODE_LINK: {
        // The test judges the address as written, while the href below uses the URL from the
        // parser.
        const bool safe = is_safe_link(written_destination(node, source_));
        links_.push_back(safe);
        // The verdict is already pushed, so exit stays balanced. The link's children are still
        // visited, which leaves its text without a tag around it.
        if (!safe) return;
        std::string tag = "<a href=\"";
        append_link(tag, cmark_node_get_url(node) ? cmark_node_get_url(node) : "");
        if (const char* title = cmark_node_get_title(node); title && *title) {
            tag += "\" title=\"";
            append_attribute(tag, title);
        }
        tag += "\">";
        put(tag);
        return;
    }
    // No tag is written, but the children are still walked, so the description comes out as
    // ordinary text.
    case CMARK_NODE_IMAGE: return;
    default: break;
    }
    // Extension nodes arrive here. Names without a match, such as the document node, write
    // nothing.
    const std::string_view name = type_name(node);
    if (name == "table") put("<table>");
    else if (name == "table_header") put("<thead><tr>");
    else if (name == "table_row") put("<tr>");
    else if (name == "table_cell") cell(node, true);
    else if (name == "strikethrough") put("<del>");
}

void Writer::exit(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
    case CMARK_NODE_PARAGRAPH:
        if (in_tight_list(node)) return;
        put("</p>\n");
        end_plain_block();
        return;
    case CMARK_NODE_HEADING:
        put("</h" + std::to_string(cmark_node_get_heading_level(node)) + ">\n");
        end_plain_block();
        return;
    case CMARK_NODE_BLOCK_QUOTE: put("</blockquote>\n"); end_plain_block(); return;
    // Adds nothing to the plain text, because the last item has already ended its line.
    case CMARK_NODE_LIST: put(cmark_node_get_list_type(node) == CMARK_BULLET_LIST ? "</ul>\n" : "</ol>\n"); return;
    case CMARK_NODE_ITEM: put("</li>\n"); end_plain_block(); return;
    case CMARK_NODE_EMPH: put("</em>"); return;
    case CMARK_NODE_STRONG: put("</strong>"); return;
    case CMARK_NODE_LINK: {
        // Pops the verdict of the innermost open link, the one enter pushed for this same node.
        const bool safe = !links_.empty() && links_.back();
        if (!links_.empty()) links_.pop_back();
        if (safe) put("</a>");
        return;
    }
    case CMARK_NODE_IMAGE: return;
    default: break;
    }
    const std::string_view name = type_name(node);
    // The <tbody> closed here was opened when the header row ended, so the header and table
    // branches must be changed together.
    if (name == "table") put("</tbody></table>\n");
    else if (name == "table_header") put("</tr></thead><tbody>\n");
    else if (name == "table_row") put("</tr>\n");
    else if (name == "table_cell") cell(node, false);
    else if (name == "strikethrough") put("</del>");
}

// The iterator reports a leaf once, with an enter event and no exit, so opening and closing markup
// are both written here.
void Writer::leaf(cmark_node* node) {
    const std::string_view text = literal_of(node);
    switch (cmark_node_get_type(node)) {
    case CMARK_NODE_TEXT: put_body(text); plain_ += text; return;
    case CMARK_NODE_CODE:
        put("<code>");
        put_body(text);
        put("</code>");
        plain_ += text;
        return;
    case CMARK_NODE_HTML_INLINE:
    case CMARK_NODE_HTML_BLOCK: put_body(text); return;
    // A line break typed in a chat is meant: it shows as one, not as a space.
    case CMARK_NODE_SOFTBREAK: put("<br />\n"); plain_ += '\n'; return;
    case CMARK_NODE_LINEBREAK: put("<br />\n"); plain_ += '\n'; return;
    case CMARK_NODE_THEMATIC_BREAK: open_block("<hr />"); put("\n"); plain_ += "\n---\n"; return;
    case CMARK_NODE_CODE_BLOCK: {
        std::string_view info;
        if (const char* fence = cmark_node_get_fence_info(node)) info = fence;
        // Only the first word of the fence line names the language: "cpp numbered" gives "cpp".
        // Without a space, find returns npos and the whole string stays.
        info = info.substr(0, info.find(' '));
        if (info.empty()) {
            open_block("<pre><code>");
        } else {
            std::string tag = "<pre><code class=\"language-";
            append_attribute(tag, info);
            tag += "\">";
            open_block(tag);
        }
        put_body(text);
        put("</code></pre>\n");
        plain_ += text;
        // Code text usually ends in a newline already, and then this adds none.
        end_plain_block();
        return;
    }
    default: return;
    }
}

// The kind of row decides between th and td, and it is looked up again on closing so that both
// tags agree.
void Writer::cell(cmark_node* node, bool opening) {
    cmark_node* row = cmark_node_parent(node);
    const bool header = row && type_name(row) == "table_header";
    if (!opening) {
        put(header ? "</th>" : "</td>");
        return;
    }
    std::size_t column = 0;
    // The column is the number of cells before this one: the third cell counts two and uses
    // alignment entry 2.
    for (cmark_node* n = cmark_node_previous(node); n; n = cmark_node_previous(n)) ++column;
    char align = 0;
    cmark_node* table = row ? cmark_node_parent(row) : nullptr;
    // The bound keeps the read below inside the array, which holds one entry per column.
    if (table && column < cmark_gfm_extensions_get_table_columns(table)) {
        if (const std::uint8_t* aligns = cmark_gfm_extensions_get_table_alignments(table)) align = static_cast<char>(aligns[column]);
    }
    std::string tag = header ? "<th" : "<td";
    // Without an alignment the value is 0 and the tag closes plainly in the last branch.
    if (align == 'l') tag += " style=\"text-align: left\">";
    else if (align == 'c') tag += " style=\"text-align: center\">";
    else if (align == 'r') tag += " style=\"text-align: right\">";
    else tag += '>';
    put(tag);
}

// Must list the same types as the switch in Writer::leaf. A type missing here would go to enter,
// which writes nothing for it, and its text would be lost.
bool is_leaf(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
    case CMARK_NODE_TEXT:
    case CMARK_NODE_CODE:
    case CMARK_NODE_HTML_INLINE:
    case CMARK_NODE_HTML_BLOCK:
    case CMARK_NODE_SOFTBREAK:
    case CMARK_NODE_LINEBREAK:
    case CMARK_NODE_THEMATIC_BREAK:
    case CMARK_NODE_CODE_BLOCK: return true;
    default: return false;
    }
}

}  // namespace

std::string escape_body(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    append_body(out, text);
    return out;
}

void append_attribute(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
}

RenderedMarkdown render_markdown(std::string_view text) {
    // Text over the limit is not parsed: the HTML is the escaped text and the plain text is the
    // message unchanged. A failed parse below ends the same way.
    if (text.size() > kMaxMarkdownBytes) return {escape_body(text), std::string(text)};
    register_extensions();
    // This option makes the parser replace invalid UTF-8 with U+FFFD.
    std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_VALIDATE_UTF8));
    for (const char* name : {"table", "strikethrough", "tasklist"}) {
        if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
    cmark_parser_feed(parser.get(), text.data(), text.size());
    std::unique_ptr<cmark_node, NodeDeleter> document(cmark_parser_finish(parser.get()));
    if (!document) return {escape_body(text), std::string(text)};
    // Joins neighbouring text nodes. take_heading_attributes reads only the last text node of a
    // heading, and written_destination accepts only a link with a single text child, so both
    // depend on whole runs of text.
    cmark_consolidate_text_nodes(document.get());

    Writer writer(text);
    // Declared after the document and therefore destroyed before it, while the tree it points into
    // still exists.
    std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(document.get()));
    for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark_iter_get_node(iter.get());
        if (is_leaf(node)) writer.leaf(node);
        else if (event == CMARK_EVENT_ENTER) writer.enter(node);
        else writer.exit(node);
    }
    return writer.finish();
}

}  // namespace quoralin::backend

// Interim renderer: the source shown as escaped text, line breaks kept. The Markdown parser
// replaces this body; callers and the cache depend only on the signature.
#include "backend/markdown.hpp"

namespace quoralin::backend {

RenderedMarkdown render_markdown(std::string_view text) {
    RenderedMarkdown out;
    out.plain_text.assign(text);
    out.html.reserve(text.size() + 16);
    for (const char c : text) {
        switch (c) {
        case '&': out.html += "&amp;"; break;
        case '<': out.html += "&lt;"; break;
        case '>': out.html += "&gt;"; break;
        case '"': out.html += "&quot;"; break;
        case '\'': out.html += "&#39;"; break;
        case '\n': out.html += "<br>"; break;
        case '\r': break;
        default: out.html += c;
        }
    }
    return out;
}

}  // namespace quoralin::backend

#pragma once
// Rendering of a text message's Markdown source into the HTML the bubble shows and the plain
// text used for copying. Pure; runs on any thread.
#include <string>
#include <string_view>

namespace quoralin::backend {

struct RenderedMarkdown {
    std::string html;        // a fragment, no document elements
    std::string plain_text;
    friend bool operator==(const RenderedMarkdown&, const RenderedMarkdown&) = default;
};

// Never fails.
RenderedMarkdown render_markdown(std::string_view text);

}  // namespace quoralin::backend

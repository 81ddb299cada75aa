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

// Texts longer than this are shown escaped instead of parsed, which bounds one render's cost.
inline constexpr std::size_t kMaxMarkdownBytes = 4096;

// Never fails.
RenderedMarkdown render_markdown(std::string_view text);

// & < > escaped; what the bubble shows for a text that has no rendering.
std::string escape_body(std::string_view text);

// Only http(s) addresses with a host and no credentials, and mailto addresses naming a
// recipient, may be opened or written as links.
bool is_safe_link(std::string_view text);

}  // namespace quoralin::backend

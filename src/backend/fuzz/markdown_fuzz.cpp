// Arbitrary text as a received message's Markdown: the renderer over cmark-gfm, its link test
// and the escaped form. The escaped form and the plain text never carry markup of their own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quoralin/backend/markdown.hpp"

namespace backend = quoralin::backend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto rendered = backend::render_markdown(text);
    if (rendered.html.find("<script") != std::string::npos) __builtin_trap();
    (void)backend::is_safe_link(text);
    auto escaped = backend::escape_body(text);
    if (escaped.find_first_of("<>") != std::string::npos) __builtin_trap();
    return 0;
}

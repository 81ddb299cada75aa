#pragma once
// Heading attribute blocks ("# Title {#id .class key=value}"), which cmark-gfm has no
// extension for: read off the heading's last text and written into its opening tag.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct cmark_node;

namespace quoralin::backend {

struct HeadingAttributes {
    std::optional<std::string> id;
    std::vector<std::string> classes;
    std::vector<std::pair<std::string, std::optional<std::string>>> others;
};

// Removes a trailing attribute block from the heading's text and returns what it held.
std::optional<HeadingAttributes> take_heading_attributes(cmark_node* heading);

// " id=… class=… name=…" with attribute escaping; empty without attributes.
std::string heading_attributes_html(const std::optional<HeadingAttributes>& attributes);

// Body escaping plus the two quote characters.
void append_attribute(std::string& out, std::string_view text);

}  // namespace quoralin::backend

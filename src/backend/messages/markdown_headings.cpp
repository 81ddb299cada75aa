/*
 * Reads an attribute block off the end of a heading and turns it into HTML attributes.
 * take_heading_attributes finds the braces in the last text node, has parse_block sort the words
 * into id, classes and other pairs, and shortens the node. heading_attributes_html then writes
 * them with escaping and drops the names it does not allow. The first step changes the tree, so it
 * must come before the heading's text is rendered.
 */
#include "messages/markdown_headings.hpp"

#include <cmark-gfm.h>

#include <cctype>

namespace quoralin::backend {
namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_end(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

// Splits at whitespace only, so a value cannot contain a space. With "#a .b .c k=v" the id is "a",
// the classes are "b" and "c", and "k" has the value "v". A second id replaces the first, while
// classes and pairs add up in order.
HeadingAttributes parse_block(std::string_view inside) {
    HeadingAttributes out;
    std::size_t i = 0;
    while (i < inside.size()) {
        while (i < inside.size() && is_ascii_space(inside[i])) ++i;
        std::size_t end = i;
        while (end < inside.size() && !is_ascii_space(inside[end])) ++end;
        const std::string_view word = inside.substr(i, end - i);
        i = end;
        // Trailing whitespace leaves an empty last word, and front() below needs a character.
        if (word.empty()) continue;
        if (word.front() == '#' && word.size() > 1) {
            out.id = std::string(word.substr(1));
        } else if (word.front() == '.' && word.size() > 1) {
            out.classes.emplace_back(word.substr(1));
        } else if (const auto eq = word.find('='); eq != word.npos) {
            // Splits at the first equals sign: "a=b=c" gives the name "a" and the value "b=c".
            out.others.emplace_back(std::string(word.substr(0, eq)), std::string(word.substr(eq + 1)));
        } else if (word != "#" && word != ".") {
            out.others.emplace_back(std::string(word), std::nullopt);
        }
    }
    return out;
}

}  // namespace

std::optional<HeadingAttributes> take_heading_attributes(cmark_node* heading) {
    cmark_node* last = cmark_node_last_child(heading);
    if (!last || cmark_node_get_type(last) != CMARK_NODE_TEXT) return std::nullopt;
    const char* literal = cmark_node_get_literal(last);
    if (!literal) return std::nullopt;
    const std::string_view text = trim_end(literal);
    if (text.empty() || text.back() != '}') return std::nullopt;
    const auto open = text.rfind('{');
    if (open == text.npos) return std::nullopt;
    // The 2 stands for the two braces. "Title {#id}" has 11 characters with the brace at 6, so 11
    // - 6 - 2 = 3 characters from 7 on give "#id".
    HeadingAttributes attributes = parse_block(text.substr(open + 1, text.size() - open - 2));
    // A copy is needed because the view points into the very literal that the next line replaces.
    const std::string rest(trim_end(text.substr(0, open)));
    cmark_node_set_literal(last, rest.c_str());
    return attributes;
}

namespace {

bool attribute_allowed(std::string_view name) {
    std::string lower(name);
    // HTML attribute names ignore case, so "OnClick" has to be caught like "onclick".
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower != "style" && lower.rfind("on", 0) != 0;
}

}  // namespace

std::string heading_attributes_html(const std::optional<HeadingAttributes>& attributes) {
    std::string out;
    if (!attributes) return out;
    if (attributes->id) {
        out += " id=\"";
        append_attribute(out, *attributes->id);
        out += '"';
    }
    if (!attributes->classes.empty()) {
        out += " class=\"";
        for (std::size_t i = 0; i < attributes->classes.size(); ++i) {
            if (i) out += ' ';
            append_attribute(out, attributes->classes[i]);
        }
        out += '"';
    }
    for (const auto& [name, value] : attributes->others) {
        // A peer's text must not restyle the window or carry script handlers.
        if (!attribute_allowed(name)) continue;
        out += ' ';
        append_attribute(out, name);
        out += "=\"";
        // A word without a value is written with an empty one, as in name="".
        if (value) append_attribute(out, *value);
        out += '"';
    }
    return out;
}

}  // namespace quoralin::backend

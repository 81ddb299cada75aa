// File-name and MIME-type rules of attachments.
#include <optional>

#include "content_common.hpp"

namespace quoralin::crypto {
namespace {

// Normalizes and checks attachment file names and MIME types. Both public functions use trimmed,
// which decodes the text strictly as UTF-8, cuts white space at both ends and returns what remains
// along with its code points. Length limits then apply to the bytes, while forbidden characters
// are sought among the code points, so a multi-byte character is judged as a whole.
struct CodePoint {
    char32_t value;
    std::size_t length;
};

// One UTF-8 sequence at the start of `s`; none when it is malformed.
std::optional<CodePoint> next_code_point(std::string_view s) {
    // Needs at least one byte; decode calls this only while text remains.
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return CodePoint{b0, 1};
    std::size_t n = 0;
    char32_t cp = 0;
    if ((b0 & 0xe0) == 0xc0) n = 2, cp = b0 & 0x1f;
    else if ((b0 & 0xf0) == 0xe0) n = 3, cp = b0 & 0x0f;
    else if ((b0 & 0xf8) == 0xf0) n = 4, cp = b0 & 0x07;
    else return std::nullopt;
    if (s.size() < n) return std::nullopt;
    for (std::size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xc0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: C3 A9 starts at 3 and becomes 3 * 64 + 41 = 233,
        // U+00E9.
        cp = (cp << 6) | (b & 0x3f);
    }
    // The smallest value that needs n bytes, indexed by n. C0 AF would decode to 0x2F, a slash,
    // which is below 0x80, so this overlong form is refused.
    const char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    return CodePoint{cp, n};
}

std::optional<std::vector<CodePoint>> decode(std::string_view s) {
    std::vector<CodePoint> out;
    while (!s.empty()) {
        auto cp = next_code_point(s);
        if (!cp) return std::nullopt;
        out.push_back(*cp);
        s.remove_prefix(cp->length);
    }
    return out;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// The text without white space at either end; none when it is not UTF-8.
std::optional<std::string> trimmed(std::string_view text, std::vector<CodePoint>& points) {
    auto decoded = decode(text);
    if (!decoded) return std::nullopt;
    // begin and end count code points, offset and length count bytes. For U+00A0 followed by "a",
    // begin is 1 but offset is 2.
    std::size_t begin = 0, end = decoded->size(), offset = 0, length = 0;
    while (begin < end && is_white_space((*decoded)[begin].value)) offset += (*decoded)[begin++].length;
    while (end > begin && is_white_space((*decoded)[end - 1].value)) --end;
    for (std::size_t i = begin; i < end; ++i) length += (*decoded)[i].length;
    points.assign(decoded->begin() + static_cast<std::ptrdiff_t>(begin), decoded->begin() + static_cast<std::ptrdiff_t>(end));
    return std::string(text.substr(offset, length));
}

}  // namespace

Result<std::string> normalize_attachment_file_name(std::string_view name) {
    std::vector<CodePoint> points;
    auto out = trimmed(name, points);
    const auto invalid = [] { return fail("invalid attachment file name"); };
    // The limit of 255 is in bytes and applies after trimming.
    if (!out || out->empty() || out->size() > 255 || *out == "." || *out == "..") return invalid();
    for (const auto& cp : points)
        if (cp.value == '/' || cp.value == '\\' || is_control(cp.value)) return invalid();
    return std::move(*out);
}

Result<std::string> normalize_attachment_mime(std::string_view mime) {
    std::vector<CodePoint> points;
    auto out = trimmed(mime, points);
    const auto invalid = [] { return fail("invalid attachment MIME type"); };
    if (!out) return invalid();
    // `points` still holds the upper-case letters, which does not matter: no letter is among the
    // values refused below.
    for (char& c : *out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (out->empty() || out->size() > 127 || out->find('/') == std::string::npos) return invalid();
    // Refuses white space inside the type too: "text/plain; charset=utf-8" fails,
    // "text/plain;charset=utf-8" passes.
    for (const auto& cp : points)
        if (cp.value < 0x21 || (cp.value >= 0x7f && cp.value <= 0x9f) || is_white_space(cp.value)) return invalid();
    return std::move(*out);
}

}  // namespace quoralin::crypto

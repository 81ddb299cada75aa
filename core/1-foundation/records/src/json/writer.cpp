/*
 * Formats floating-point numbers and escaped strings for a JSON buffer. Bad UTF-8 doesn't stop the
 * output: Writer::string sets a flag that is never cleared here, so a caller checks it once,
 * before taking the buffer.
 */
#include "writer.hpp"

#include <cmath>

#include <quoralin/common/hex.hpp>

#include "escape.hpp"

namespace quoralin::records::json_detail {

void Writer::f64(double v) {
    // JSON has no NaN or infinity, so these become null.
    if (!std::isfinite(v)) {
        out_ += "null";
        return;
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    // The shortest form drops the fraction of whole numbers: 3.0 comes out as "3" and gains ".0",
    // while 1e+30 stays as it is.
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out_.append(text);
    // Keep it a float when read back.
    if (text.find_first_of(".eE") == std::string_view::npos) out_ += ".0";
}

// On false, out keeps the opening quote and any part already copied.
bool append_string(std::string& out, std::string_view s) {
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    // Start of the bytes not yet copied; plain text and valid multi-byte sequences go out in one
    // append.
    const auto* run = p;
    while (p != end) {
        unsigned char c = *p;
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++p;
            continue;
        }
        if (c >= 0x80) {
            std::size_t n = utf8_sequence(p, end);
            if (n == 0) return false;
            p += n;
            continue;
        }
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            out += "\\u00";
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 15];
        }
        ++p;
        run = p;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    out += '"';
    return true;
}

void Writer::string(std::string_view s) {
    if (!append_string(out_, s)) bad_text_ = true;
}

}  // namespace quoralin::records::json_detail

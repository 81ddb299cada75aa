#include "quoralin/store/text.hpp"

#include <cstring>

namespace quoralin::client_core::store::text {
namespace {

// Length of the valid sequence starting at i, or 0 when invalid; `bad` receives the length of the
// maximal invalid subpart to replace.
std::size_t sequence_length(const unsigned char* p, std::size_t n, std::size_t& bad) {
    unsigned char c = p[0];
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) len = 2;
    else if (c == 0xe0) { len = 3; lo = 0xa0; }
    else if (c >= 0xe1 && c <= 0xec) len = 3;
    else if (c == 0xed) { len = 3; hi = 0x9f; }
    else if (c >= 0xee && c <= 0xef) len = 3;
    else if (c == 0xf0) { len = 4; lo = 0x90; }
    else if (c >= 0xf1 && c <= 0xf3) len = 4;
    else if (c == 0xf4) { len = 4; hi = 0x8f; }
    else return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if (k >= n) return 0;
        unsigned char b = p[k];
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xbf;
        if (b < l || b > h) return 0;
        bad = k + 1;
    }
    return len;
}

bool valid(const unsigned char* p, std::size_t n) {
    std::size_t i = 0, bad;
    while (i < n) {
        // ASCII runs (ids, kinds, most text) eight bytes at a time.
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if ((w & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        // Two-byte sequences (Cyrillic and the other alphabets near it) without the general decoder.
        if (p[i] >= 0xc2 && p[i] <= 0xdf && i + 1 < n && (p[i + 1] & 0xc0) == 0x80) {
            i += 2;
            continue;
        }
        std::size_t len = sequence_length(p + i, n - i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { len = 1; return c; }
    if (c < 0xe0) { len = 2; return ((c & 0x1fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3fu); }
    if (c < 0xf0) {
        len = 3;
        return ((c & 0x0fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3fu) << 6) |
               (static_cast<unsigned char>(s[i + 2]) & 0x3fu);
    }
    len = 4;
    return ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3fu);
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Start of the code point that ends at `end` (exclusive).
std::size_t previous_start(std::string_view s, std::size_t end) {
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
    return i;
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return valid(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }
bool is_valid_utf8(std::span<const std::uint8_t> b) { return valid(b.data(), b.size()); }

std::string decode_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0, bad;
    while (i < bytes.size()) {
        std::size_t len = sequence_length(bytes.data() + i, bytes.size() - i, bad);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
            i += len;
        }
    }
    return out;
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0, len = 0;
    while (begin < s.size() && is_white_space(decode_at(s, begin, len))) begin += len;
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = previous_start(s, end);
        if (!is_white_space(decode_at(s, start, len))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::string collapse_white_space(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool gap = false;
    std::size_t i = 0, len = 0;
    while (i < s.size()) {
        const char32_t c = decode_at(s, i, len);
        if (is_white_space(c)) {
            gap = true;
        } else {
            if (gap && !out.empty()) out += ' ';
            gap = false;
            out.append(s.substr(i, len));
        }
        i += len;
    }
    return out;
}

std::string first_code_points(std::string_view s, std::size_t n) {
    if (s.size() <= n) return std::string(s);  // never more code points than bytes
    std::size_t i = 0, len = 0;
    for (std::size_t count = 0; i < s.size() && count < n; ++count) {
        decode_at(s, i, len);
        i += len;
    }
    return std::string(s.substr(0, i));
}

bool within_limit_not_blank(std::string_view s, std::size_t max_bytes) {
    return !s.empty() && s.size() <= max_bytes && is_valid_utf8(s) && !is_blank(s);
}

}  // namespace quoralin::client_core::store::text

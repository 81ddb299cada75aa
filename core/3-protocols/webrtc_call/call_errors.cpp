/*
 * Maps the text of a call failure to an error class and a Russian message for the user. The text
 * is first lower-cased as UTF-8, so that Cyrillic words match in any case, and is then searched
 * for groups of words in a fixed order, with a network error as the fallback.
 */
#include "quoralin/webrtc_call/call_errors.hpp"

#include <clocale>
#include <cwchar>
#include <cwctype>

#include <locale.h>

namespace quoralin::webrtc_call {

namespace {

// Created once and kept for the life of the process, without touching the global locale. It is
// null if the system lacks C.UTF-8.
locale_t utf8_locale() {
    static const locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
    for (auto n : needles)
        if (text.find(n) != std::string::npos) return true;
    return false;
}

}  // namespace

std::string lower_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const locale_t locale = utf8_locale();
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The lead byte's top bits give the sequence length; 0 stands for a byte that cannot start
        // one.
        const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > text.size()) {
            out += text[i++];
            continue;
        }
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        bool valid = true;
        for (std::size_t k = 1; k < n; ++k) {
            const auto cb = static_cast<unsigned char>(text[i + k]);
            if ((cb & 0xC0) != 0x80) valid = false;
            // Each further byte adds six bits: 0xD0 0x9C gives 0x10, then 0x41C, the capital М.
            c = (c << 6) | (cb & 0x3F);
        }
        if (!valid) {
            // Only the lead byte is copied, so the bytes after it are examined afresh: in 0xD0
            // followed by A, the A is still lower-cased.
            out += text[i++];
            continue;
        }
        // Without the locale only ASCII letters are lowered and other characters pass unchanged.
        const char32_t lower = locale ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale))
                                      : (c < 0x80 ? static_cast<char32_t>(std::tolower(static_cast<int>(c))) : c);
        append_utf8(out, lower);
        i += n;
    }
    return out;
}

CallErrorClass classify_call_error(std::string_view text) {
    const std::string lower = lower_utf8(text);
    // The order decides when several groups match: a text with both "access" and "key" gets the
    // microphone message. Words added here must be in lower case, like the text they are compared
    // with.
    if (contains_any(lower, {"microphone", "микрофон", "permission", "access"}))
        return {"privacy_error", "Нет доступа к микрофону. Проверьте разрешения приватности."};
    if (contains_any(lower, {"e2ee", "key", "ключ", "decrypt"}))
        return {"privacy_error", "Не удалось подтвердить защищённый ключ звонка."};
    return {"network_error", "Соединение прервано. Проверьте сеть и доступность собеседника."};
}

}  // namespace quoralin::webrtc_call

/*
 * Turns a stored message body into the text shown for it. Both public functions go through
 * shown_text and differ only in the limit they pass: 160 code points for previews, effectively
 * none for full display. Encrypted events that were not opened and fixed kinds such as calls get a
 * set phrase, while replies, voice messages and attachments are parsed as JSON. A body that cannot
 * be read gives a generic label rather than an error.
 */
#include "quoralin/store/preview.hpp"

#include <cstdio>
#include <limits>

#include "content_json.hpp"
#include "quoralin/store/text.hpp"

namespace quoralin::client_core::store {
namespace {

std::string voice_text(std::span<const std::uint8_t> body) {
    std::optional<std::uint64_t> duration_ms;
    if (auto v = content::parse_value(body)) {
        if (auto typed = content::voice_duration(*v)) {
            duration_ms = *typed;
        } else if (v->is_object()) {
            auto it = v->find("duration_ms");
            // A negative, fractional or non-numeric duration, or one of 2^32 or more, is ignored
            // and leaves 00:00.
            if (it != v->end() && it->is_number_unsigned() && it->get<std::uint64_t>() < (1ull << 32))
                duration_ms = it->get<std::uint64_t>();
        }
    }
    std::string duration = "00:00";
    if (duration_ms) {
        std::uint64_t seconds = *duration_ms / 1000;
        // A known length under one second shows as 00:01, so 00:00 is left for an unknown one.
        // Minutes are not split into hours: 65000 ms gives 01:05 and 3600000 ms gives 60:00.
        if (seconds == 0) seconds = 1;
        char buf[32];
        std::snprintf(buf, sizeof buf, "%02llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
        duration = buf;
    }
    return "▶ Голосовое сообщение · " + duration;
}

std::string attachment_text(std::span<const std::uint8_t> body) {
    auto v = content::parse_value(body);
    if (!v) return "📎 Файл";
    std::string file_name = "Файл", mime = "application/octet-stream";
    if (auto typed = content::attachment_names(*v)) {
        file_name = typed->file_name;
        mime = typed->mime;
    } else if (v->is_object()) {
        // The two fields are read independently, so a body without a name still gets the icon for
        // its type.
        if (auto it = v->find("file_name"); it != v->end() && it->is_string()) file_name = it->get<std::string>();
        if (auto it = v->find("mime"); it != v->end() && it->is_string()) mime = it->get<std::string>();
    }
    // Six characters take in the slash, so "image/png" matches but a bare "image" gets the
    // paperclip.
    const std::string_view prefix = std::string_view(mime).substr(0, 6);
    const char* icon = prefix == "image/" ? "🖼" : prefix == "video/" ? "▶" : prefix == "audio/" ? "♫" : "📎";
    return std::string(icon) + " " + file_name;
}

// Trims before cutting, so leading blanks do not use up the limit. A missing, non-string, badly
// encoded or blank text ends in the fixed word.
std::string reply_text(std::span<const std::uint8_t> body, std::size_t limit) {
    if (auto v = content::parse_value(body); v && v->is_object()) {
        if (auto it = v->find("text"); it != v->end() && it->is_string()) {
            const auto& t = it->get_ref<const std::string&>();
            if (text::is_valid_utf8(t)) {
                auto trimmed = text::trim(t);
                if (!trimmed.empty()) return text::first_code_points(trimmed, limit);
            }
        }
    }
    return "Reply";
}

// The order of the tests matters: the unopened check comes before any content kind, so an unopened
// voice message shows the lock text and its body is not parsed.
std::string shown_text(std::string_view event_kind, std::string_view content_kind, std::span<const std::uint8_t> body,
                       bool decrypted, std::size_t limit) {
    // A group envelope that could not be opened is as unreadable as a pairwise one; its body is
    // envelope JSON, which must never be shown as the message.
    if (!decrypted && (event_kind == "message.olm.v1" || event_kind == "message.olm.group.v1"))
        return "🔒 Ожидает расшифровки";
    if (content_kind == "edit") return "Сообщение изменено";
    if (content_kind == "delete") return "Сообщение удалено";
    if (content_kind == "call_offer") return "☎ Входящий защищённый звонок · нажмите, чтобы ответить";
    if (content_kind == "call_answer") return "Звонок принят";
    if (content_kind == "call_reject") return "Звонок отклонён";
    if (content_kind == "call_hangup") return "Звонок завершён";
    if (content_kind == "reply") return reply_text(body, limit);
    if (content_kind == "voice") return voice_text(body);
    if (content_kind == "attachment") return attachment_text(body);
    // Every kind not matched above, including "text", shows its body untrimmed, provided the bytes
    // are valid UTF-8.
    if (!text::is_valid_utf8(body)) return "Неподдерживаемое событие";
    return text::first_code_points(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), limit);
}

}  // namespace

std::string message_preview_text(std::string_view event_kind, std::string_view content_kind,
                                 std::span<const std::uint8_t> body, bool decrypted) {
    return shown_text(event_kind, content_kind, body, decrypted, 160);
}

std::string message_display_text(std::string_view event_kind, std::string_view content_kind,
                                 std::span<const std::uint8_t> body, bool decrypted) {
    return shown_text(event_kind, content_kind, body, decrypted, std::numeric_limits<std::size_t>::max());
}

}  // namespace quoralin::client_core::store

/*
 * Works out what to show for a message from its event kind, content kind and body bytes: a tag,
 * plus text for some kinds. Both public functions go through shown_text and differ only in the
 * length limit they pass. It settles undecrypted envelopes first, then the content kinds, handing
 * replies, voice notes and attachments to helpers that parse the body and fall back to a fixed
 * result when it is unusable. What remains is treated as plain text. No state is kept between
 * calls.
 */
#include "quoralin/store/preview.hpp"

#include <cstdio>
#include <limits>
#include <optional>

#include <quoralin/records/content.hpp>
#include <quoralin/records/json_members.hpp>

#include "quoralin/store/text.hpp"

namespace quoralin::client_core::store {
namespace {

// The typed decode is tried first. If it refuses the body, duration_ms alone is still accepted
// when it is an unsigned number below 2^32, so a fault in another member does not lose the length.
ShownText voice_text(std::span<const std::uint8_t> body) {
    std::optional<std::uint64_t> duration_ms;
    if (auto v = records::parse_body(body)) {
        if (auto typed = records::from_value<records::VoiceNoteContent>(*v)) {
            duration_ms = typed->duration_ms;
        } else if (v->is_object()) {
            auto it = v->find("duration_ms");
            if (it != v->end() && it->is_number_unsigned() && it->get<std::uint64_t>() < (1ull << 32))
                duration_ms = it->get<std::uint64_t>();
        }
    }
    std::string duration = "00:00";
    if (duration_ms) {
        std::uint64_t seconds = *duration_ms / 1000;
        // Division drops the fraction, so 999 ms gives 0 and is raised to 1. That leaves "00:00"
        // to mean that no duration could be read.
        if (seconds == 0) seconds = 1;
        char buf[32];
        // Minutes are not carried into hours: 3725000 ms is 3725 seconds and shows as "62:05".
        std::snprintf(buf, sizeof buf, "%02llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
        duration = buf;
    }
    return ShownText{Shown::voice, duration};
}

ShownText attachment_text(std::span<const std::uint8_t> body) {
    auto v = records::parse_body(body);
    if (!v) return ShownText{Shown::unnamed_file, "📎"};
    std::optional<std::string> file_name;
    std::string mime = "application/octet-stream";
    if (auto typed = records::from_value<records::AttachmentContent>(*v)) {
        file_name = std::move(typed->file_name);
        mime = std::move(typed->mime);
    } else {
        // Each member is looked up separately, so a body without a usable type still shows its
        // name, and the reverse.
        if (const auto* name = records::string_member(*v, "file_name")) file_name = *name;
        if (const auto* type = records::string_member(*v, "mime")) mime = *type;
    }
    // The three prefixes compared below are six characters long. substr stops at the end of a
    // shorter type, which then gets the paper clip.
    const std::string_view prefix = std::string_view(mime).substr(0, 6);
    const char* icon = prefix == "image/" ? "🖼" : prefix == "video/" ? "▶" : prefix == "audio/" ? "♫" : "📎";
    if (!file_name) return ShownText{Shown::unnamed_file, icon};
    return ShownText{Shown::file, std::string(icon) + " " + *file_name};
}

ShownText reply_text(std::span<const std::uint8_t> body, std::size_t limit) {
    if (auto v = records::parse_body(body)) {
        if (const auto* t = records::string_member(*v, "text"); t && text::is_valid_utf8(*t)) {
            // Trimming comes before the cut, so leading blanks do not use up the limit. A blank
            // text falls through to the fixed word.
            auto trimmed = text::trim(*t);
            if (!trimmed.empty()) return plain_text(text::first_code_points(trimmed, limit));
        }
    }
    return plain_text("Reply");
}

ShownText shown_text(std::string_view event_kind, std::string_view content_kind, std::span<const std::uint8_t> body,
                       bool decrypted, std::size_t limit) {
    // A group envelope that could not be opened is as unreadable as a pairwise one; its body is
    // envelope JSON, which must never be shown as the message.
    if (!decrypted && (event_kind == "message.olm.v1" || event_kind == "message.olm.group.v1"))
        return ShownText{Shown::awaiting_decryption, {}};
    if (content_kind == "edit") return ShownText{Shown::edited, {}};
    if (content_kind == "delete") return ShownText{Shown::deleted, {}};
    if (content_kind == "call_offer") return ShownText{Shown::call_offer, {}};
    if (content_kind == "call_answer") return ShownText{Shown::call_answered, {}};
    if (content_kind == "call_reject") return ShownText{Shown::call_rejected, {}};
    if (content_kind == "call_hangup") return ShownText{Shown::call_ended, {}};
    if (content_kind == "reply") return reply_text(body, limit);
    if (content_kind == "voice") return voice_text(body);
    if (content_kind == "attachment") return attachment_text(body);
    // Unlisted content kinds arrive here too, so bytes that are not UTF-8 must be turned away
    // before the cut by code points.
    if (!text::is_valid_utf8(body)) return ShownText{Shown::unsupported, {}};
    return plain_text(text::first_code_points(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), limit));
}

}  // namespace

ShownText message_preview_text(std::string_view event_kind, std::string_view content_kind,
                               std::span<const std::uint8_t> body, bool decrypted) {
    // The limit of 160 reaches plain and reply text only; an attachment's file name is not cut.
    return shown_text(event_kind, content_kind, body, decrypted, 160);
}

ShownText message_display_text(std::string_view event_kind, std::string_view content_kind,
                               std::span<const std::uint8_t> body, bool decrypted) {
    return shown_text(event_kind, content_kind, body, decrypted, std::numeric_limits<std::size_t>::max());
}

}  // namespace quoralin::client_core::store

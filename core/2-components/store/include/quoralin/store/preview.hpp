#pragma once
// What a message shows in the conversation list and in its row. The window words the fixed kinds.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quoralin::client_core::store {

enum class Shown : std::uint8_t {
    text,                 // detail: the text itself
    awaiting_decryption,  // an envelope not opened yet
    edited,
    deleted,
    call_offer,
    call_answered,
    call_rejected,
    call_ended,
    voice,         // detail: the duration, "mm:ss"
    file,          // detail: the icon, a space and the file name
    unnamed_file,  // detail: the icon; the record names no file
    unsupported,   // a body that is not UTF-8
    new_conversation,  // a conversation without items yet
    call_offer_sent,   // an invitation this device sent: the list names it as outgoing
    call_missed,       // an invitation from the peer that ran out unanswered (the window marks it)
    call_unconnected,  // the end of a call answered whose audio never connected (the window marks it)
};

struct ShownText {
    Shown kind = Shown::text;
    std::string detail;
    friend bool operator==(const ShownText&, const ShownText&) = default;
};

inline ShownText plain_text(std::string text) { return ShownText{Shown::text, std::move(text)}; }

// body is the decrypted plaintext when decrypted is true, else the cached ciphertext. Never fails.
ShownText message_preview_text(std::string_view event_kind, std::string_view content_kind,
                               std::span<const std::uint8_t> body, bool decrypted);
// The same for a message row, except that text and reply rows keep their whole text: a row shows,
// copies, searches and edits the message itself, not its list preview.
ShownText message_display_text(std::string_view event_kind, std::string_view content_kind,
                               std::span<const std::uint8_t> body, bool decrypted);

}  // namespace quoralin::client_core::store

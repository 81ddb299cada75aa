#pragma once
// The one-line Russian display text of a message, for the conversation list and message rows.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quoralin::client_core::store {

// body is the decrypted plaintext when decrypted is true, else the cached ciphertext. Never fails.
std::string message_preview_text(std::string_view event_kind, std::string_view content_kind,
                                 std::span<const std::uint8_t> body, bool decrypted);
// The same for a message row, except that text and reply rows keep their whole text: a row shows,
// copies, searches and edits the message itself, not its list preview.
std::string message_display_text(std::string_view event_kind, std::string_view content_kind,
                                 std::span<const std::uint8_t> body, bool decrypted);

}  // namespace quoralin::client_core::store

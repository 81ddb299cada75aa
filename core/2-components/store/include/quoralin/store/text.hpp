#pragma once
// UTF-8 helpers for the store's limits and display texts, also used for other texts the client
// shows (engine output, transcripts).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quoralin::client_core::store::text {

bool is_valid_utf8(std::string_view s);
bool is_valid_utf8(std::span<const std::uint8_t> bytes);
// Every invalid sequence becomes U+FFFD (one per maximal invalid subpart).
std::string decode_lossy(std::span<const std::uint8_t> bytes);
// Trims Unicode White_Space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view s);
bool is_blank(std::string_view s);
// Valid UTF-8 text split at Unicode White_Space, empty pieces dropped, joined by single blanks.
std::string collapse_white_space(std::string_view s);
// The first n code points of valid UTF-8 text.
std::string first_code_points(std::string_view s, std::size_t n);
// 1..=max bytes untrimmed, and not blank.
bool within_limit_not_blank(std::string_view s, std::size_t max_bytes);

}  // namespace quoralin::client_core::store::text

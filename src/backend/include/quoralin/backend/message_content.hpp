#pragma once
// What the message accessors read out of a row: repaired text, reply targets, attachment and
// voice-note details. Pure functions, no state.
#include <QString>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <quoralin/store/messages.hpp>

namespace quoralin::backend {

// Undoes UTF-8 Cyrillic that was read as Windows-1251, when that lowers the count of the
// telltale letter pairs; otherwise the text unchanged.
QString repair_mojibake(const QString& text);

// The replied-to event of a "reply" row.
std::optional<client_core::store::Uuid> reply_target_id(const client_core::store::LocalMessage& row);

struct AttachmentInfo {
    std::string mime;
    std::string media_kind;  // "image", "video" or ""
    std::optional<std::string> thumbnail_data_url;
};
std::optional<AttachmentInfo> message_attachment_info(const client_core::store::LocalMessage& row);

using Dimensions = std::pair<std::uint32_t, std::uint32_t>;  // width, height
std::optional<Dimensions> png_dimensions(std::span<const std::uint8_t> bytes);
std::optional<Dimensions> jpeg_dimensions(std::span<const std::uint8_t> bytes);
std::optional<Dimensions> webp_dimensions(std::span<const std::uint8_t> bytes);

// "512 B", "1.5 KB", "12.0 MB": one decimal, ties to even.
std::string format_attachment_size(std::uint64_t bytes);

std::string attachment_file_name_of(const client_core::store::LocalMessage& row);
std::optional<std::uint64_t> attachment_size_of(const client_core::store::LocalMessage& row);

// Width over height of the row's thumbnail, 1.6 when it has none that can be measured.
double attachment_ratio(const client_core::store::LocalMessage& row);

// Peak of one bar, the waveform repeating; a fixed pattern when the note has none.
int voice_peak(const client_core::store::LocalMessage& row, std::size_t row_index, int bar);

// A JPEG preview (at most 640×640) of a staged image file as its MIME type and base64 text.
std::optional<std::pair<std::string, std::string>> make_attachment_thumbnail(const std::string& path,
                                                                             const std::string& mime);

}  // namespace quoralin::backend

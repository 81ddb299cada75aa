#pragma once
// The details an attachment row is drawn from: MIME type, media kind, the thumbnail as a data
// URL and its proportions. They read the row's raw body in either of its forms: the sent
// attachment record, or the preview body of an upload still queued. No state.
#include <cstdint>
#include <optional>
#include <string>

#include <quoralin/records/content.hpp>
#include <quoralin/store/messages.hpp>

#include "quoralin/attachment_details/image_headers.hpp"

namespace quoralin::attachment_details {

struct AttachmentInfo {
    std::string mime;
    std::string media_kind;  // "image", "video" or "" for a plain file
    std::optional<std::string> thumbnail_data_url;
};

// Nothing unless the row is an attachment whose raw body is JSON with a text "mime".
std::optional<AttachmentInfo> message_attachment_info(const client_core::store::LocalMessage& row);

std::optional<records::AttachmentThumbnail> attachment_content_thumbnail(const records::AttachmentContent& content);

// "data:<mime>;base64,<data>" for a PNG, JPEG or WebP thumbnail of at most 96 KiB whose header
// gives 1..4096 pixels each way and at most 4,194,304 in all; the data is kept as given.
std::optional<std::string> thumbnail_data_url(const std::string& mime, const std::string& data);

// The raw body's text "file_name", or "attachment"; any content kind.
std::string attachment_file_name(const client_core::store::LocalMessage& row);

// Width over height of the row's thumbnail, 1.6 when it has none that can be measured.
double attachment_ratio(const client_core::store::LocalMessage& row);

// The name and size a row shows: the sent record's, else the preview body's "file_name" and
// "size"; any content kind. The name is "" when there is none.
std::string attachment_file_name_of(const client_core::store::LocalMessage& row);
std::optional<std::uint64_t> attachment_size_of(const client_core::store::LocalMessage& row);

// "512 B", "1.5 KB", "12.0 MB": one decimal, ties to even.
std::string format_attachment_size(std::uint64_t bytes);

// All of the above from one reading of the body, for a row the user interface draws often.
struct AttachmentSummary {
    std::string name;
    std::optional<std::uint64_t> size;
    std::optional<AttachmentInfo> info;
    double ratio = 1.6;
};
AttachmentSummary summarize_attachment(const client_core::store::LocalMessage& row);

}  // namespace quoralin::attachment_details

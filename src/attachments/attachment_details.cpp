/*
 * Reads attachment details out of the JSON body of a stored message row. `message_attachment_info`
 * picks the thumbnail from the parsed content or, failing that, from the upload preview, and
 * `thumbnail_data_url` checks it before building a URL. `attachment_ratio` starts from that URL,
 * so it measures only thumbnails that passed the checks. Input that is missing or does not parse
 * gives an empty result or a fallback value.
 */
#include "quoralin/attachments/attachment_details.hpp"

#include <cstdint>
#include <string_view>

#include <quoralin/records/encoding.hpp>
#include <quoralin/records/json.hpp>

namespace quoralin::backend {
namespace {

using client_core::store::LocalMessage;

// The two size limits match: base64 spends 4 characters on 3 bytes, so 98304 bytes take 131072
// characters. Change them together.
constexpr std::size_t kMaxThumbnailText = 131072;
constexpr std::size_t kMaxThumbnailBytes = 98304;
constexpr std::uint32_t kMaxThumbnailSide = 4096;
constexpr std::uint64_t kMaxThumbnailPixels = 4194304;

std::optional<records::Value> parse_json(const LocalMessage& row) {
    auto value = records::parse_value(
        std::string_view(reinterpret_cast<const char*>(row.raw_body.data()), row.raw_body.size()));
    if (!value) return std::nullopt;
    return std::move(*value);
}

// The result points into `value` and must not outlive it. Null covers a value that is no object, a
// missing member and one that is not a string.
const std::string* string_member(const records::Value& value, const char* name) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(name);
    return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::optional<records::AttachmentThumbnail> attachment_content_thumbnail(const records::AttachmentContent& content) {
    return content.thumbnail;
}

std::optional<std::string> thumbnail_data_url(const std::string& mime, const std::string& data) {
    if (mime != "image/png" && mime != "image/jpeg" && mime != "image/webp") return std::nullopt;
    // Checked before decoding, so oversized text costs no decoding work.
    if (data.size() > kMaxThumbnailText) return std::nullopt;
    const auto bytes = records::base64_decode_unpadded(data);
    if (!bytes || bytes->size() > kMaxThumbnailBytes) return std::nullopt;
    const auto dims = mime == "image/png"    ? png_dimensions(*bytes)
                      : mime == "image/jpeg" ? jpeg_dimensions(*bytes)
                                             : webp_dimensions(*bytes);
    if (!dims) return std::nullopt;
    const auto [w, h] = *dims;
    if (w < 1 || h < 1 || w > kMaxThumbnailSide || h > kMaxThumbnailSide) return std::nullopt;
    // Both sides can be within their limit and the area still too large: 4096 x 1024 is exactly
    // 4194304 and passes, 4096 x 1025 does not.
    if (std::uint64_t(w) * h > kMaxThumbnailPixels) return std::nullopt;
    return "data:" + mime + ";base64," + data;
}

std::optional<AttachmentInfo> message_attachment_info(const LocalMessage& row) {
    if (row.content_kind != "attachment") return std::nullopt;
    const auto value = parse_json(row);
    if (!value) return std::nullopt;
    const std::string* mime = string_member(*value, "mime");
    if (!mime) return std::nullopt;
    AttachmentInfo info;
    info.mime = *mime;
    // Byte for byte: "Image/png" is a plain file.
    if (mime->starts_with("image/")) info.media_kind = "image";
    else if (mime->starts_with("video/")) info.media_kind = "video";
    std::optional<records::AttachmentThumbnail> thumbnail;
    if (auto content = records::from_value<records::AttachmentContent>(*value))
        thumbnail = attachment_content_thumbnail(*content);
    // Reached with no thumbnail both when the body does not convert to AttachmentContent and when
    // the content has none.
    if (!thumbnail) {
        // A row still uploading carries its preview body instead.
        const std::string* thumb_mime = string_member(*value, "thumbnail_mime");
        const std::string* thumb_data = string_member(*value, "thumbnail_data");
        if (thumb_mime && thumb_data) thumbnail = records::AttachmentThumbnail{*thumb_mime, *thumb_data};
    }
    // A thumbnail that fails the checks leaves only the URL empty; the MIME type and media kind
    // are still returned.
    if (thumbnail) info.thumbnail_data_url = thumbnail_data_url(thumbnail->mime, thumbnail->data);
    return info;
}

std::string attachment_file_name(const LocalMessage& row) {
    const auto value = parse_json(row);
    const std::string* name = value ? string_member(*value, "file_name") : nullptr;
    // Copied out because `name` points into `value`, which ends with this function. An empty
    // `file_name` is returned as it is; the default stands in only when there is no such string.
    return name ? *name : std::string("attachment");
}

double attachment_ratio(const LocalMessage& row) {
    constexpr double kFallback = 1.6;
    const auto info = message_attachment_info(row);
    if (!info || !info->thumbnail_data_url) return kFallback;
    const std::string_view url = *info->thumbnail_data_url;
    const auto comma = url.find(',');
    if (comma == std::string_view::npos) return kFallback;
    const std::string_view header = url.substr(0, comma);
    // The URL carries the thumbnail's text unchanged after the comma, so the same unpadded decoder
    // reads it back. A 1280 x 720 image gives about 1.78.
    const auto bytes = records::base64_decode_unpadded(url.substr(comma + 1));
    if (!bytes) return kFallback;
    std::optional<Dimensions> dims;
    if (header.find("image/png") != std::string_view::npos) dims = png_dimensions(*bytes);
    else if (header.find("image/jpeg") != std::string_view::npos) dims = jpeg_dimensions(*bytes);
    else if (header.find("image/webp") != std::string_view::npos) dims = webp_dimensions(*bytes);
    if (!dims || dims->second == 0) return kFallback;
    return double(dims->first) / double(dims->second);
}

}  // namespace quoralin::backend

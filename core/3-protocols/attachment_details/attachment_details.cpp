/*
 * Turns a stored attachment row into what is needed to display it: name, size, media kind,
 * thumbnail URL and aspect ratio. The body is read in two ways, strictly as the sent record and
 * generically as JSON, so a row that is not yet a full record still yields what it has. Thumbnails
 * pass one set of checks on type, length and dimensions before a data URL is made. Unreadable
 * input gives an empty result or a fallback, and summarize_attachment gathers all the answers in
 * one call.
 */
#include "quoralin/attachment_details/attachment_details.hpp"

#include <cstdint>
#include <string_view>

#include <quoralin/records/encoding.hpp>
#include <quoralin/records/json.hpp>
#include <quoralin/records/json_members.hpp>

namespace quoralin::attachment_details {
namespace {

using client_core::store::LocalMessage;

// The two limits match: 131072 base64 characters decode to 131072 / 4 * 3 = 98304 bytes.
constexpr std::size_t kMaxThumbnailText = 131072;
constexpr std::size_t kMaxThumbnailBytes = 98304;
constexpr std::uint32_t kMaxThumbnailSide = 4096;
// Equal to 2048 x 2048, so this is tighter than the side limit alone: 4096 x 1024 passes, 4096 x
// 1025 does not.
constexpr std::uint64_t kMaxThumbnailPixels = 4194304;

// The view borrows the row's bytes and must not outlive the row.
std::string_view raw_text(const LocalMessage& row) {
    return {reinterpret_cast<const char*>(row.raw_body.data()), row.raw_body.size()};
}

std::optional<records::Value> parse_json(const LocalMessage& row) { return records::parse_body(row.raw_body); }
using records::string_member;

// A negative, fractional or quoted size counts as no size.
std::optional<std::uint64_t> size_member(const records::Value& value) {
    if (!value.is_object()) return std::nullopt;
    const auto it = value.find("size");
    if (it == value.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

// The thumbnail checks, answering the picture's size as well.
std::optional<Dimensions> checked_thumbnail(const std::string& mime, const std::string& data) {
    if (mime != "image/png" && mime != "image/jpeg" && mime != "image/webp") return std::nullopt;
    // Checked before decoding, so oversized text costs no decoding work.
    if (data.size() > kMaxThumbnailText) return std::nullopt;
    const auto bytes = records::base64_decode_unpadded(data);
    if (!bytes || bytes->size() > kMaxThumbnailBytes) return std::nullopt;
    // The decoder is picked by the declared type, so bytes of another format give no dimensions
    // and the thumbnail is dropped.
    const auto dims = mime == "image/png"    ? png_dimensions(*bytes)
                      : mime == "image/jpeg" ? jpeg_dimensions(*bytes)
                                             : webp_dimensions(*bytes);
    if (!dims) return std::nullopt;
    const auto [w, h] = *dims;
    if (w < 1 || h < 1 || w > kMaxThumbnailSide || h > kMaxThumbnailSide) return std::nullopt;
    if (std::uint64_t(w) * h > kMaxThumbnailPixels) return std::nullopt;
    return dims;
}

// Info of an attachment row whose body parsed as `value`; `content` is the body read as the
// sent record, when it reads. The thumbnail's size comes along for the ratio.
std::optional<AttachmentInfo> info_of(const records::Value& value, const std::optional<records::AttachmentContent>& content,
                                      std::optional<Dimensions>* thumbnail_size) {
    const std::string* mime = string_member(value, "mime");
    if (!mime) return std::nullopt;
    AttachmentInfo info;
    info.mime = *mime;
    // Byte for byte: "Image/png" is a plain file.
    if (mime->starts_with("image/")) info.media_kind = "image";
    else if (mime->starts_with("video/")) info.media_kind = "video";
    std::optional<records::AttachmentThumbnail> thumbnail;
    if (content) thumbnail = attachment_content_thumbnail(*content);
    // Tests only whether the record has a thumbnail. One that is present but fails the checks
    // below is not replaced by the preview.
    if (!thumbnail) {
        // A row still uploading carries its preview body instead.
        const std::string* thumb_mime = string_member(value, "thumbnail_mime");
        const std::string* thumb_data = string_member(value, "thumbnail_data");
        if (thumb_mime && thumb_data) thumbnail = records::AttachmentThumbnail{*thumb_mime, *thumb_data};
    }
    if (thumbnail) {
        if (const auto dims = checked_thumbnail(thumbnail->mime, thumbnail->data)) {
            info.thumbnail_data_url = "data:" + thumbnail->mime + ";base64," + thumbnail->data;
            // Set only together with the URL, so a size always belongs to a thumbnail that passed.
            if (thumbnail_size) *thumbnail_size = dims;
        }
    }
    return info;
}

}  // namespace

std::optional<records::AttachmentThumbnail> attachment_content_thumbnail(const records::AttachmentContent& content) {
    return content.thumbnail;
}

// The text goes into the URL as given; decoding serves only the checks.
std::optional<std::string> thumbnail_data_url(const std::string& mime, const std::string& data) {
    if (!checked_thumbnail(mime, data)) return std::nullopt;
    return "data:" + mime + ";base64," + data;
}

std::optional<AttachmentInfo> message_attachment_info(const LocalMessage& row) {
    if (row.content_kind != "attachment") return std::nullopt;
    const auto value = parse_json(row);
    if (!value) return std::nullopt;
    std::optional<records::AttachmentContent> content;
    // A body that doesn't fit the record leaves content empty, and info_of then works from the
    // generic value alone.
    if (auto read = records::from_value<records::AttachmentContent>(*value)) content = std::move(*read);
    return info_of(*value, content, nullptr);
}

// Reads only the generic JSON and falls back to "attachment", whereas attachment_file_name_of
// tries the strict record first and falls back to an empty string.
std::string attachment_file_name(const LocalMessage& row) {
    const auto value = parse_json(row);
    const std::string* name = value ? string_member(*value, "file_name") : nullptr;
    return name ? *name : std::string("attachment");
}

// Width over height, measured again from the data URL. Without a usable thumbnail the answer is
// 1.6.
double attachment_ratio(const LocalMessage& row) {
    constexpr double kFallback = 1.6;
    const auto info = message_attachment_info(row);
    if (!info || !info->thumbnail_data_url) return kFallback;
    const std::string_view url = *info->thumbnail_data_url;
    const auto comma = url.find(',');
    if (comma == std::string_view::npos) return kFallback;
    const std::string_view header = url.substr(0, comma);
    const auto bytes = records::base64_decode_unpadded(url.substr(comma + 1));
    if (!bytes) return kFallback;
    std::optional<Dimensions> dims;
    if (header.find("image/png") != std::string_view::npos) dims = png_dimensions(*bytes);
    else if (header.find("image/jpeg") != std::string_view::npos) dims = jpeg_dimensions(*bytes);
    else if (header.find("image/webp") != std::string_view::npos) dims = webp_dimensions(*bytes);
    if (!dims || dims->second == 0) return kFallback;
    return double(dims->first) / double(dims->second);
}

std::string attachment_file_name_of(const LocalMessage& row) {
    if (auto content = records::parse<records::AttachmentContent>(raw_text(row))) return content->file_name;
    const auto value = parse_json(row);
    const std::string* name = value ? string_member(*value, "file_name") : nullptr;
    return name ? *name : std::string();
}

std::optional<std::uint64_t> attachment_size_of(const LocalMessage& row) {
    // The sent record holds the size as plaintext_size; the generic fallback looks for a member
    // called "size" instead.
    if (auto content = records::parse<records::AttachmentContent>(raw_text(row))) return content->plaintext_size;
    const auto value = parse_json(row);
    return value ? size_member(*value) : std::nullopt;
}

std::string format_attachment_size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    const bool kilo = bytes < 1048576;
    const std::uint64_t unit = kilo ? 1024 : 1048576;
    // Tenths of the unit, computed in parts so nothing overflows.
    const std::uint64_t fraction = (bytes % unit) * 10;
    std::uint64_t tenths = bytes / unit * 10 + fraction / unit;
    const std::uint64_t rest = fraction % unit;
    if (rest * 2 > unit || (rest * 2 == unit && tenths % 2 == 1)) ++tenths;
    const std::uint64_t whole = tenths / 10;
    const auto digit = static_cast<unsigned>(tenths % 10);
    return std::to_string(whole) + "." + std::to_string(digit) + (kilo ? " KB" : " MB");
}

// Name and size are filled for any kind of row; info and ratio only for an attachment whose body
// parses as JSON.
AttachmentSummary summarize_attachment(const LocalMessage& row) {
    AttachmentSummary s;
    std::optional<records::AttachmentContent> content;
    if (auto strict = records::parse<records::AttachmentContent>(raw_text(row))) content = std::move(*strict);
    const auto value = parse_json(row);
    if (content) {
        s.name = content->file_name;
        s.size = content->plaintext_size;
    } else if (value) {
        if (const std::string* name = string_member(*value, "file_name")) s.name = *name;
        s.size = size_member(*value);
    }
    if (row.content_kind != "attachment" || !value) return s;
    // The strict reading refuses what the generic one keeps (a repeated key): try that too.
    if (!content) {
        // This second reading feeds only the info and ratio. Name and size were already taken from
        // the generic members above.
        if (auto loose = records::from_value<records::AttachmentContent>(*value)) content = std::move(*loose);
    }
    std::optional<Dimensions> thumbnail_size;
    s.info = info_of(*value, content, &thumbnail_size);
    // The checks refuse a height below 1, so this never divides by zero. Without a thumbnail the
    // ratio keeps its initial value.
    if (thumbnail_size) s.ratio = double(thumbnail_size->first) / double(thumbnail_size->second);
    return s;
}

}  // namespace quoralin::attachment_details

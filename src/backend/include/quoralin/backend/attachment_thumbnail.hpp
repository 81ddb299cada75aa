#pragma once
// The small JPEG preview a picture or video attachment carries, so that a receiver can show it
// before downloading the file. Best effort: a missing preview never stops a send.
#include <optional>
#include <string>

namespace quoralin::backend {

struct PreparedThumbnail {
    std::string mime;  // always "image/jpeg"
    std::string data;  // standard base64 without padding
};

// Pictures (PNG, JPEG, WebP, told apart by their first bytes) and video frames, fitted into
// 640×640 and encoded at quality 82; nothing when the file cannot be read or the preview would
// exceed 96 KiB. `mime` picks the route ("image/" or "video/", exact case); any other type
// answers nothing without opening the file. Keeps no state; safe on any thread.
std::optional<PreparedThumbnail> make_attachment_thumbnail(const std::string& path, const std::string& mime);

}  // namespace quoralin::backend

#pragma once
// The few content-record fields the store reads from message bodies. Kept narrow and in one place
// so that it can be swapped for the service-records readers.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "quoralin/store/types.hpp"

namespace quoralin::client_core::store::content {

// Any JSON value; none when the body is not one JSON document.
std::optional<nlohmann::json> parse_value(std::span<const std::uint8_t> body);

struct AttachmentNames {
    std::string file_name;
    std::string mime;
};
// file_name and mime of a complete attachment record (object or array form).
std::optional<AttachmentNames> attachment_names(const nlohmann::json& value);
// duration_ms of a complete voice-note record (object or array form).
std::optional<std::uint32_t> voice_duration(const nlohmann::json& value);

// The "target" (a UUID) and optional "text" of an edit or delete body.
struct EditFields {
    Uuid target;
    std::optional<std::string> text;
};
std::optional<EditFields> edit_fields(std::span<const std::uint8_t> body);

}  // namespace quoralin::client_core::store::content

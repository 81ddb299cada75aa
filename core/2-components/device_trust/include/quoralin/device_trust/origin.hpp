#pragma once
// The canonical service origin: lowercase "https://host[:port]" with no default port, path,
// user part or other ambiguity, so every device hashes the same text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quoralin/device_trust/bytes.hpp"
#include "quoralin/device_trust/error.hpp"

namespace quoralin::device_trust {

TrustResult<std::string> check_canonical_origin(std::string_view origin);
// Labelled hash "VELK1/origin" of the origin once the rule accepted it.
TrustResult<Hash32> origin_hash(std::string_view origin);

// A 16-bit decimal: optional leading "+", then one or more ASCII digits, at most 65535.
std::optional<std::uint16_t> parse_decimal_u16(std::string_view text);

}  // namespace quoralin::device_trust

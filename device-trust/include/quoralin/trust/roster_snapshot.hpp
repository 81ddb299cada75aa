#pragma once
// The verified roster as compact JSON text (kept between runs) and the hash that commits to it.
#include <string>
#include <string_view>

#include "quoralin/result.hpp"
#include "quoralin/trust/roster.hpp"

namespace quoralin::multi_device {

struct RosterSnapshot {
    std::string text;
    Hash32 hash{};
};

// Fixed key order, no white space, 32-byte values as arrays of decimal bytes.
Result<RosterSnapshot> encode_roster_snapshot(const VerifiedRoster& roster);
// Labelled hash "VELK1/verified-roster-snapshot" of the text.
Hash32 roster_snapshot_hash(std::string_view text);
// Objects with all their keys in any order, or arrays of the values in field order; a JSON
// reading error otherwise. The caller checks the commitment.
Result<VerifiedRoster> parse_roster_snapshot(std::string_view text);

}  // namespace quoralin::multi_device

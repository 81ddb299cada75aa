#pragma once
// The verified roster as compact JSON text (kept between runs) and the hash that commits to it.
#include <string>
#include <string_view>

#include "quoralin/common/result.hpp"
#include "quoralin/device_trust/roster.hpp"

namespace quoralin::device_trust {

struct RosterSnapshot {
    std::string text;
    Hash32 hash{};
};

// Fixed key order, no white space, 32-byte values as arrays of decimal bytes.
Result<RosterSnapshot> encode_roster_snapshot(const VerifiedRoster& roster);
// Labelled hash "VELK1/verified-roster-snapshot" of the text.
Hash32 roster_snapshot_hash(std::string_view text);
// Read by the records' reader as records::RosterSnapshotRecord: objects with all their keys in
// any order, or arrays of the values in field order; a JSON reading error otherwise, a damaged
// text (not UTF-8, not JSON, nested over 32 deep) named as such. The caller checks the commitment.
Result<VerifiedRoster> parse_roster_snapshot(std::string_view text);

}  // namespace quoralin::device_trust

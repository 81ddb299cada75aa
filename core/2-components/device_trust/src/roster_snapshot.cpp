/*
 * Converts a verified roster to JSON text and back, and hashes that text. encode_roster_snapshot
 * writes checkpoint, devices and revoked fingerprints in a fixed order and returns the text with
 * its hash. parse_roster_snapshot rebuilds the roster from text alone, so comparing a stored hash
 * through roster_snapshot_hash is a separate step for the caller.
 */
#include "quoralin/device_trust/roster_snapshot.hpp"

#include <array>

#include "quoralin/records/json_writer.hpp"
#include "quoralin/records/roster_snapshot.hpp"
#include "quoralin/device_trust/labeled_hash.hpp"

namespace quoralin::device_trust {
namespace {

// Writes the bytes as an array of numbers, so two bytes 0 and 255 become [0,255] rather than a hex
// string.
template <std::size_t N>
void write_bytes(records::JsonWriter& json, const std::array<std::uint8_t, N>& value) {
    json.begin_array();
    for (const std::uint8_t byte : value) json.integer(byte);
    json.end_array();
}

}  // namespace

// Covers the exact characters, so text with the same meaning but other spacing or key order gets
// another hash. Hash the text as stored, not a version written again.
Hash32 roster_snapshot_hash(std::string_view text) {
    return device_trust::labeled_hash(device_trust::labels::kVerifiedRosterSnapshot, {device_trust::as_bytes(text)});
}

Result<RosterSnapshot> encode_roster_snapshot(const VerifiedRoster& roster) {
    std::string out;
    // An estimate to avoid regrowth: a 32-byte value takes at most 32 * 3 digits, 31 commas and 2
    // brackets, 129 characters, plus a separating comma. A wrong guess costs a reallocation,
    // nothing more.
    out.reserve(256 + roster.devices.size() * 400 + roster.revoked_fingerprints.size() * 130);
    const TrustCheckpoint& c = roster.checkpoint;
    records::JsonWriter json(out);
    json.begin_object().key("checkpoint").begin_object();
    json.string("account_id", c.account_id.to_string()).integer("sequence", c.sequence).key("head_hash");
    write_bytes(json, c.head_hash);
    json.integer("revocation_epoch", c.revocation_epoch).end_object();
    json.key("devices").begin_object();
    for (const auto& [id, d] : roster.devices) {
        json.key(id.to_string()).begin_object().string("device_id", d.device_id.to_string()).key("signing_key");
        write_bytes(json, d.signing_key);
        json.key("olm_key");
        write_bytes(json, d.olm_key);
        json.integer("key_version", d.key_version).string("state", records::to_string(d.state)).end_object();
    }
    json.end_object().key("revoked_fingerprints").begin_array();
    for (const auto& fp : roster.revoked_fingerprints) write_bytes(json, fp);
    json.end_array().end_object();
    // The hash has to be taken before the text is moved into the result.
    const Hash32 hash = roster_snapshot_hash(out);
    return RosterSnapshot{std::move(out), hash};
}

Result<VerifiedRoster> parse_roster_snapshot(std::string_view text) {
    // This device wrote the text: nothing unknown, shallow, and damage named as damage.
    static constexpr records::ReadRules kRules{.max_nesting = 32, .refuse_unknown_fields = true,
                                               .text_faults_first = true};
    auto read = records::parse<records::RosterSnapshotRecord>(text, kRules);
    if (!read) return fail(std::move(read.error()));
    const records::RosterCheckpointRecord& c = read->checkpoint;
    VerifiedRoster out{{c.account_id, c.sequence, c.head_hash, c.revocation_epoch}, {},
                       std::move(read->revoked_fingerprints)};
    // The end hint makes inserts cheap when ids arrive in ascending order; it affects speed, not
    // the contents.
    for (const auto& [id, d] : read->devices)
        out.devices.emplace_hint(out.devices.end(), id,
                                 VerifiedDevice{d.device_id, d.signing_key, d.olm_key, d.key_version, d.state});
    return out;
}

}  // namespace quoralin::device_trust

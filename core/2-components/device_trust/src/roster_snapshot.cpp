#include "quoralin/device_trust/roster_snapshot.hpp"

#include <array>

#include "quoralin/records/roster_snapshot.hpp"
#include "quoralin/device_trust/labeled_hash.hpp"

namespace quoralin::multi_device {
namespace {

template <std::size_t N>
void write_bytes(std::string& out, const std::array<std::uint8_t, N>& value) {
    out.push_back('[');
    for (std::size_t i = 0; i < N; ++i) {
        if (i) out.push_back(',');
        out += std::to_string(value[i]);
    }
    out.push_back(']');
}

void write_uuid(std::string& out, const Uuid& id) {
    out.push_back('"');
    out += id.to_string();
    out.push_back('"');
}

}  // namespace

Hash32 roster_snapshot_hash(std::string_view text) {
    return device_trust::labeled_hash(device_trust::labels::kVerifiedRosterSnapshot, {device_trust::as_bytes(text)});
}

Result<RosterSnapshot> encode_roster_snapshot(const VerifiedRoster& roster) {
    std::string out;
    out.reserve(256 + roster.devices.size() * 400 + roster.revoked_fingerprints.size() * 130);
    const TrustCheckpoint& c = roster.checkpoint;
    out += "{\"checkpoint\":{\"account_id\":";
    write_uuid(out, c.account_id);
    out += ",\"sequence\":" + std::to_string(c.sequence) + ",\"head_hash\":";
    write_bytes(out, c.head_hash);
    out += ",\"revocation_epoch\":" + std::to_string(c.revocation_epoch) + "},\"devices\":{";
    bool first = true;
    for (const auto& [id, d] : roster.devices) {
        if (!first) out.push_back(',');
        first = false;
        write_uuid(out, id);
        out += ":{\"device_id\":";
        write_uuid(out, d.device_id);
        out += ",\"signing_key\":";
        write_bytes(out, d.signing_key);
        out += ",\"olm_key\":";
        write_bytes(out, d.olm_key);
        out += ",\"key_version\":" + std::to_string(d.key_version) + ",\"state\":\"";
        out += records::to_string(d.state);
        out += "\"}";
    }
    out += "},\"revoked_fingerprints\":[";
    first = true;
    for (const auto& fp : roster.revoked_fingerprints) {
        if (!first) out.push_back(',');
        first = false;
        write_bytes(out, fp);
    }
    out += "]}";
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
    for (const auto& [id, d] : read->devices)
        out.devices.emplace_hint(out.devices.end(), id,
                                 VerifiedDevice{d.device_id, d.signing_key, d.olm_key, d.key_version, d.state});
    return out;
}

}  // namespace quoralin::multi_device

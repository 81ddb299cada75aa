#pragma once
// The verified roster as this device keeps it between runs, in the shape its text is read into.
// The trust code turns it into its roster, and writes the text with its own canonical writer.
//
// Read only: parse<RosterSnapshotRecord>. Each of the three records is an object (its keys in
// any order, each once) or an array of its values in field order; ids are 36-character
// hyphenated UUID texts, 32-byte values arrays of exactly 32 numbers, the state one of the five
// state names. The devices are an object keyed by the id each device record carries, each id
// once; a fingerprint is revoked at most once. Errors name the records "struct TrustCheckpoint",
// "struct VerifiedDevice" and "struct VerifiedRoster".
#include <array>
#include <cstdint>
#include <map>
#include <set>

#include <quoralin/records/json.hpp>
#include <quoralin/records/trust.hpp>
#include <quoralin/records/uuid.hpp>

namespace quoralin::records {

using Bytes32 = std::array<std::uint8_t, 32>;

struct RosterCheckpointRecord {
    Uuid account_id;
    std::uint64_t sequence = 0;
    Bytes32 head_hash{};
    std::uint64_t revocation_epoch = 0;
};

struct RosterDeviceRecord {
    Uuid device_id;
    Bytes32 signing_key{};
    Bytes32 olm_key{};
    std::uint32_t key_version = 0;
    AccountDeviceState state = AccountDeviceState::active;
};

struct RosterSnapshotRecord {
    RosterCheckpointRecord checkpoint;
    std::map<Uuid, RosterDeviceRecord> devices;
    std::set<Bytes32> revoked_fingerprints;
};

}  // namespace quoralin::records

/*
 * Writes a verified roster as one fixed JSON text with its hash, and reads such a text back.
 * Writing appends straight to a string and hashes it once it is complete. Reading builds a value
 * tree first; the read functions then walk down it, and struct_fields hands them the fields of
 * each record by position. The first failure is passed up unchanged, and no partial roster is
 * returned. The reader accepts more layouts than the writer makes, so the hash belongs to a text
 * and not to the roster it describes.
 */
#include "quoralin/trust/roster_snapshot.hpp"

#include <array>
#include <charconv>
#include <functional>
#include <limits>

#include "json_value.hpp"
#include "quoralin/trust/labeled_hash.hpp"

namespace quoralin::multi_device {
namespace {

using device_trust::json::Value;
using Kind = Value::Kind;

// ---- writing ----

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

// ---- reading ----

tl::unexpected<Error> at(const Value& v, const std::string& what) {
    // The offset is that of the value in the snapshot text, not of the place where parsing
    // stopped.
    return fail(what + " at offset " + std::to_string(v.offset));
}

tl::unexpected<Error> type_error(const Value& v, std::string_view expected) {
    return at(v, "invalid type: " + device_trust::json::describe(v) + ", expected " + std::string(expected));
}

// Converts a number literal to T and refuses whatever T cannot hold. A wrong form is a type error
// and a wrong size is a value error; both name the type through type_name.
template <typename T>
Result<T> read_unsigned(const Value& v, std::string_view type_name) {
    if (v.kind != Kind::Number) return type_error(v, type_name);
    // Also refuses whole numbers in this form, such as 1.0 or 1e2.
    if (v.text.find_first_of(".eE") != std::string::npos) return type_error(v, type_name);
    // from_chars takes no minus sign for unsigned types, so negative literals are settled here: -0
    // counts as zero and the rest are out of range.
    if (v.text.front() == '-') {
        if (v.text == "-0") return T{0};
        return at(v, "invalid value: integer `" + v.text + "`, expected " + std::string(type_name));
    }
    T out{};
    const auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
    // ec reports overflow, such as 256 for a u8, and end shows that the whole literal was used.
    if (ec != std::errc{} || end != v.text.data() + v.text.size())
        return at(v, "invalid value: integer `" + v.text + "`, expected " + std::string(type_name));
    return out;
}

Result<Uuid> read_uuid(const Value& v) {
    if (v.kind != Kind::String) return type_error(v, "UUID");
    auto id = records::Uuid::parse_hyphenated(v.text);
    if (!id) return at(v, "invalid UUID \"" + v.text + "\"");
    return *id;
}

Result<Hash32> read_bytes32(const Value& v) {
    if (v.kind != Kind::Array) return type_error(v, "an array of 32 bytes");
    // Must come before the loop, which indexes 32 items without looking at the size again.
    if (v.items.size() != 32)
        return at(v, "invalid length " + std::to_string(v.items.size()) + ", expected an array of 32 bytes");
    Hash32 out{};
    for (std::size_t i = 0; i < 32; ++i) {
        auto b = read_unsigned<std::uint8_t>(v.items[i], "u8");
        if (!b) return fail(std::move(b.error()));
        out[i] = *b;
    }
    return out;
}

Result<AccountDeviceState> read_state(const Value& v) {
    if (v.kind != Kind::String) return type_error(v, "variant identifier");
    // Two of the accepted names give the same state, so the spelling in the text is lost.
    if (auto state = multi_device::parse_device_state(v.text)) return *state;
    return at(v, "unknown variant `" + v.text +
                     "`, expected one of `active`, `incomplete`, `pending_key_setup`, `security_blocked`, `revoked`");
}

// Gives each declared field its value, from an object (any order, once each, none missing,
// nothing else) or from an array of exactly the field count in declared order.
Result<std::vector<const Value*>> struct_fields(const Value& v, std::string_view name,
                                                std::span<const std::string_view> fields) {
    const std::string expected = "struct " + std::string(name);
    // A null slot means that the field has not been seen yet. The pointers lead into v, so v has
    // to outlive the returned vector.
    std::vector<const Value*> out(fields.size(), nullptr);
    if (v.kind == Kind::Array) {
        if (v.items.size() != fields.size())
            return at(v, "invalid length " + std::to_string(v.items.size()) + ", expected " + expected + " with " +
                             std::to_string(fields.size()) + " elements");
        // Without names, position alone tells which value belongs to which field.
        for (std::size_t i = 0; i < fields.size(); ++i) out[i] = &v.items[i];
        return out;
    }
    if (v.kind != Kind::Object) return type_error(v, expected);
    for (const auto& [key, member] : v.members) {
        // fields.size() stands for "not found", since no real index can reach it.
        std::size_t index = fields.size();
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i] == key) index = i;
        if (index == fields.size()) {
            std::string names;
            for (auto f : fields) names += (names.empty() ? "`" : ", `") + std::string(f) + "`";
            return at(member, "unknown field `" + key + "`, expected one of " + names);
        }
        // The slot is already filled when a key comes a second time. Without this test the later
        // value would quietly replace the earlier one.
        if (out[index]) return at(member, "duplicate field `" + key + "`");
        out[index] = &member;
    }
    // Unknown and repeated keys were refused above, so an empty slot can only be a missing field.
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!out[i]) return at(v, "missing field `" + std::string(fields[i]) + "`");
    return out;
}

Result<TrustCheckpoint> read_checkpoint(const Value& v) {
    // The order of this list fixes the indexes used below and also the layout of the array form,
    // so a change here has to be made in both.
    static constexpr std::array<std::string_view, 4> fields = {"account_id", "sequence", "head_hash",
                                                               "revocation_epoch"};
    auto f = struct_fields(v, "TrustCheckpoint", fields);
    if (!f) return fail(std::move(f.error()));
    auto account = read_uuid(*(*f)[0]);
    if (!account) return fail(std::move(account.error()));
    auto sequence = read_unsigned<std::uint64_t>(*(*f)[1], "u64");
    if (!sequence) return fail(std::move(sequence.error()));
    auto head = read_bytes32(*(*f)[2]);
    if (!head) return fail(std::move(head.error()));
    auto epoch = read_unsigned<std::uint64_t>(*(*f)[3], "u64");
    if (!epoch) return fail(std::move(epoch.error()));
    return TrustCheckpoint{*account, *sequence, *head, *epoch};
}

Result<VerifiedDevice> read_device(const Value& v) {
    static constexpr std::array<std::string_view, 5> fields = {"device_id", "signing_key", "olm_key", "key_version",
                                                               "state"};
    // On success each of the five slots is set, so the reads below can dereference them without a
    // null test.
    auto f = struct_fields(v, "VerifiedDevice", fields);
    if (!f) return fail(std::move(f.error()));
    auto id = read_uuid(*(*f)[0]);
    if (!id) return fail(std::move(id.error()));
    auto signing = read_bytes32(*(*f)[1]);
    if (!signing) return fail(std::move(signing.error()));
    auto olm = read_bytes32(*(*f)[2]);
    if (!olm) return fail(std::move(olm.error()));
    auto version = read_unsigned<std::uint32_t>(*(*f)[3], "u32");
    if (!version) return fail(std::move(version.error()));
    auto state = read_state(*(*f)[4]);
    if (!state) return fail(std::move(state.error()));
    return VerifiedDevice{*id, *signing, *olm, *version, *state};
}

Result<DeviceMap> read_devices(const Value& v) {
    // Only an object will do here; the array form that struct_fields allows for records does not
    // exist for the map.
    if (v.kind != Kind::Object) return type_error(v, "a map");
    DeviceMap out;
    for (const auto& [key, member] : v.members) {
        auto id = records::Uuid::parse_hyphenated(key);
        if (!id) return at(member, "invalid UUID \"" + key + "\"");
        auto device = read_device(member);
        if (!device) return fail(std::move(device.error()));
        // The key and the record name the same device; a map that disagrees is corrupt.
        if (device->device_id != *id) return at(member, "device key does not match its device_id");
        // The parser keeps repeated keys, so a second entry for one device arrives here. emplace
        // then leaves the first in place and returns false.
        if (!out.emplace(*id, *device).second) return at(member, "duplicate device `" + key + "`");
    }
    return out;
}

Result<FingerprintSet> read_fingerprints(const Value& v) {
    if (v.kind != Kind::Array) return type_error(v, "a sequence");
    FingerprintSet out;
    // An empty array is valid and gives an empty set.
    for (const Value& item : v.items) {
        auto fp = read_bytes32(item);
        if (!fp) return fail(std::move(fp.error()));
        // A repeat is an error and is not merged, though the resulting set would be the same.
        if (!out.insert(*fp).second) return at(item, "duplicate revoked fingerprint");
    }
    return out;
}

}  // namespace

// Covers the bytes exactly as they stand. A text with other white space or key order can parse to
// the same roster but is not the text that was committed to.
Hash32 roster_snapshot_hash(std::string_view text) {
    return device_trust::labeled_hash(device_trust::labels::kVerifiedRosterSnapshot, {device_trust::as_bytes(text)});
}

Result<RosterSnapshot> encode_roster_snapshot(const VerifiedRoster& roster) {
    std::string out;
    // Only a starting capacity; the string grows if it is too small. The 130 is the longest
    // 32-byte array: 32 * 3 digits, 31 commas and 2 brackets make 129, plus a comma between
    // entries.
    out.reserve(256 + roster.devices.size() * 400 + roster.revoked_fingerprints.size() * 130);
    const TrustCheckpoint& c = roster.checkpoint;
    out += "{\"checkpoint\":{\"account_id\":";
    write_uuid(out, c.account_id);
    out += ",\"sequence\":" + std::to_string(c.sequence) + ",\"head_hash\":";
    write_bytes(out, c.head_hash);
    out += ",\"revocation_epoch\":" + std::to_string(c.revocation_epoch) + "},\"devices\":{";
    bool first = true;
    // Entries follow the iteration order of the map, and that order becomes part of the hashed
    // text.
    for (const auto& [id, d] : roster.devices) {
        if (!first) out.push_back(',');
        first = false;
        write_uuid(out, id);
        out += ":{\"device_id\":";
        // The id appears twice, as the key and inside the record, and read_devices refuses a text
        // in which the two differ.
        write_uuid(out, d.device_id);
        out += ",\"signing_key\":";
        write_bytes(out, d.signing_key);
        out += ",\"olm_key\":";
        write_bytes(out, d.olm_key);
        out += ",\"key_version\":" + std::to_string(d.key_version) + ",\"state\":\"";
        // This name has to be one that parse_device_state knows, or the text cannot be read back.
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
    // Has to be computed before out is moved into the result on the next line.
    const Hash32 hash = roster_snapshot_hash(out);
    return RosterSnapshot{std::move(out), hash};
}

Result<VerifiedRoster> parse_roster_snapshot(std::string_view text) {
    auto doc = device_trust::json::parse(text);
    if (!doc) return fail(std::move(doc.error()));
    static constexpr std::array<std::string_view, 3> fields = {"checkpoint", "devices", "revoked_fingerprints"};
    // f holds pointers into doc, so doc must stay alive and unchanged until the last field has
    // been read.
    auto f = struct_fields(*doc, "VerifiedRoster", fields);
    if (!f) return fail(std::move(f.error()));
    auto checkpoint = read_checkpoint(*(*f)[0]);
    if (!checkpoint) return fail(std::move(checkpoint.error()));
    auto devices = read_devices(*(*f)[1]);
    if (!devices) return fail(std::move(devices.error()));
    auto revoked = read_fingerprints(*(*f)[2]);
    if (!revoked) return fail(std::move(revoked.error()));
    // The map and the set are built by the readers and own their data, so they can be moved out
    // and outlast doc.
    return VerifiedRoster{*checkpoint, std::move(*devices), std::move(*revoked)};
}

}  // namespace quoralin::multi_device

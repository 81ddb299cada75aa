/*
 * Checks how a verified roster is written as JSON, hashed and read back. The writer has one exact
 * compact form, since the snapshot hash is taken over the text itself and a single extra space
 * would change it. The reader is wider: it also takes arrays in place of objects, other key
 * orders, white space and one older-looking state name, and writing its result again gives the
 * canonical form. The small roster built by hand serves as the base text, which the refusal tests
 * damage in one spot at a time and match against parts of the error message. A roster from a real
 * chain covers several devices and revocations.
 */
#include "quoralin/device_trust/roster_snapshot.hpp"

#include <gtest/gtest.h>

#include "quoralin/device_trust/chain.hpp"
#include "quoralin/device_trust/labeled_hash.hpp"
#include "test_support.hpp"
#include "trust_fixtures.hpp"

namespace quoralin::device_trust {
namespace {

using device_trust::testing::ChainBuilder;
using device_trust::testing::filled;
using device_trust::testing::filled_id;
using device_trust::testing::TestDevice;

// Byte arrays appear in the snapshot as plain numbers, so `bytes_json(5, 3)` gives `[5,5,5]`. The
// count can be changed to build arrays of the wrong length.
std::string bytes_json(int value, int count = 32) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(value);
    return out + "]";
}

// The smallest useful roster, with fixed values so that its JSON can be spelled out by hand. Its
// empty `revoked_fingerprints` is the only `[]` in the text, which the edits in later tests rely
// on.
VerifiedRoster one_device_roster() {
    VerifiedRoster r;
    r.checkpoint = {filled_id(0xac), 1, filled<32>(0x05), 0};
    Uuid id = filled_id(0x01);
    r.devices.emplace(id, VerifiedDevice{id, filled<32>(0xff), Key32{}, 1, AccountDeviceState::active});
    return r;
}

TEST(RosterSnapshot, WritesTheExactCompactForm) {
    auto snap = encode_roster_snapshot(one_device_roster());
    ASSERT_TRUE(snap);
    const std::string expected =
        R"({"checkpoint":{"account_id":"acacacac-acac-acac-acac-acacacacacac","sequence":1,"head_hash":)" +
        bytes_json(5) + R"(,"revocation_epoch":0},"devices":{"01010101-0101-0101-0101-010101010101":)" +
        R"({"device_id":"01010101-0101-0101-0101-010101010101","signing_key":)" + bytes_json(255) +
        R"(,"olm_key":)" + bytes_json(0) + R"(,"key_version":1,"state":"active"}},"revoked_fingerprints":[]})";
    EXPECT_EQ(snap->text, expected);
    // The label is written out here instead of taken from a constant, so a changed label fails the
    // test instead of changing both sides together.
    EXPECT_EQ(snap->hash, device_trust::labeled_hash("VELK1/verified-roster-snapshot", {device_trust::as_bytes(expected)}));
    EXPECT_EQ(snap->hash, roster_snapshot_hash(expected));
}

// Builds a chain of six transitions that ends with four devices, because revoked ones stay in the
// map, and two revoked fingerprints. The devices are admitted as 31, 02, 93, 14, out of id order,
// so sorted output cannot come from admission order. If the chain fails to verify, an empty roster
// is returned and the caller's size check stops the test.
VerifiedRoster chain_roster() {
    const TestDevice a = TestDevice::make(0x31), b = TestDevice::make(0x02), c = TestDevice::make(0x93),
                     d = TestDevice::make(0x14);
    ChainBuilder cb;
    cb.genesis(a).admit(a, b).revoke(a, b).admit(a, c).revoke(a, c).admit(a, d);
    auto r = verify_trust_chain(cb.chain, std::nullopt);
    EXPECT_TRUE(r);
    return r.value_or(VerifiedRoster{});
}

TEST(RosterSnapshot, RoundTripsToIdenticalBytes) {
    const VerifiedRoster roster = chain_roster();
    ASSERT_EQ(roster.devices.size(), 4u);
    ASSERT_EQ(roster.revoked_fingerprints.size(), 2u);
    auto first = encode_roster_snapshot(roster);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text.find(' '), std::string::npos);
    auto parsed = parse_roster_snapshot(first->text);
    ASSERT_TRUE(parsed) << parsed.error().full();
    EXPECT_EQ(*parsed, roster);
    auto second = encode_roster_snapshot(*parsed);
    ASSERT_TRUE(second);
    // Equal rosters are not enough: the hash is over the text, so writing the parsed roster again
    // has to give the same bytes.
    EXPECT_EQ(second->text, first->text);
    EXPECT_EQ(second->hash, first->hash);
    // Devices appear in id byte order, whatever order the chain admitted them in.
    EXPECT_LT(first->text.find("\"02000000"), first->text.find("\"14000000"));
    EXPECT_LT(first->text.find("\"14000000"), first->text.find("\"31000000"));
}

TEST(RosterSnapshot, ReaderTakesArraysAnyKeyOrderAndWhiteSpace) {
    // An array carries the fields without names, so they have to stand in the written order:
    // account id, sequence, head hash, revocation epoch.
    const std::string cp_array = R"(["acacacac-acac-acac-acac-acacacacacac", 1, )" + bytes_json(5) + ", 0]";
    const std::string device_reordered = R"({ "state" : "pending_key_setup", "key_version": 1, "olm_key": )" +
                                         bytes_json(0) + R"(, "signing_key": )" + bytes_json(255) +
                                         R"(, "device_id": "01010101-0101-0101-0101-010101010101" })";
    // The outer value is an array as well, while the device inside is an object with its keys
    // reversed, and there is white space before, between and after the values.
    const std::string text = "\n[ " + cp_array + R"(, {"01010101-0101-0101-0101-010101010101": )" +
                             device_reordered + "}, [] ]\t";
    auto parsed = parse_roster_snapshot(text);
    ASSERT_TRUE(parsed) << parsed.error().full();
    VerifiedRoster expected = one_device_roster();
    // The roster has one device, so `begin()` is that device. `pending_key_setup` is read as the
    // same state as `incomplete`.
    expected.devices.begin()->second.state = AccountDeviceState::incomplete;
    EXPECT_EQ(*parsed, expected);
    // Written back canonically: "pending_key_setup" becomes "incomplete".
    auto snap = encode_roster_snapshot(*parsed);
    ASSERT_TRUE(snap);
    EXPECT_NE(snap->text.find("\"state\":\"incomplete\""), std::string::npos);
    // The opposite mix: an outer object with its keys in another order, and a device given as an
    // array in the order id, signing key, olm key, key version, state.
    auto device_array = parse_roster_snapshot(R"({"checkpoint":)" + cp_array +
                                              R"(,"revoked_fingerprints":[],"devices":{"01010101-0101-0101-0101-010101010101":["01010101-0101-0101-0101-010101010101",)" +
                                              bytes_json(255) + "," + bytes_json(0) + R"(,1,"active"]}})");
    ASSERT_TRUE(device_array) << device_array.error().full();
    EXPECT_EQ(*device_array, one_device_roster());
}

TEST(RosterSnapshot, ReaderRefusesEverythingElse) {
    const std::string good = encode_roster_snapshot(one_device_roster())->text;
    // Changes the first match only. If the pattern is missing, the good text comes back unchanged
    // with a recorded failure, so a stale pattern cannot pass as a refusal.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        const auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) s.replace(at, from.size(), to);
        return s;
    };
    struct Case {
        std::string text;
        std::string error_part;
    };
    // Most cases change one spot of the good text. 18446744073709551616 is 2^64, one more than a
    // u64 can hold. `substr(2)` drops the leading `[5`, so the `[256` put before it replaces the
    // first number and the length stays 32. The id starting with 02010101 is a valid UUID but no
    // longer equals the map key. The array ending in `{}` has two elements where three are needed.
    const Case cases[] = {
        {replace("\"active\"", "\"Active\""),
         "unknown variant `Active`, expected one of `active`, `incomplete`, `pending_key_setup`, `security_blocked`, "
         "`revoked`"},
        {replace("\"active\"", "3"), "invalid type: integer `3`, expected variant identifier"},
        {R"({"checkpoint":7,"devices":{},"revoked_fingerprints":[]})", "expected struct TrustCheckpoint"},
        {replace("\"sequence\":1", "\"sequence\":-1"), "invalid value: integer `-1`, expected u64"},
        {replace("\"sequence\":1", "\"sequence\":1.0"), "invalid type: floating point `1.0`, expected u64"},
        {replace("\"sequence\":1", "\"sequence\":18446744073709551616"), "expected u64"},
        {replace("\"sequence\":1,", ""), "missing field `sequence`"},
        {replace("\"sequence\":1,", "\"sequence\":1,\"sequence\":1,"), "duplicate field `sequence`"},
        {replace("\"sequence\":1,", "\"sequence\":1,\"extra\":1,"), "unknown field `extra`"},
        {replace(bytes_json(5), bytes_json(5, 31)), "invalid length 31, expected an array of 32 bytes"},
        {replace(bytes_json(5), "[256" + bytes_json(5).substr(2)), "invalid value: integer `256`, expected u8"},
        {replace("\"device_id\":\"01010101", "\"device_id\":\"0101010"), "invalid UUID"},
        {replace("\"device_id\":\"01010101", "\"device_id\":\"02010101"), "device key does not match its device_id"},
        {good.substr(0, good.find(":{\"device_id\"") + 1) + R"(5},"revoked_fingerprints":[]})",
         "invalid type: integer `5`, expected struct VerifiedDevice"},
        {"[" + good.substr(good.find(':') + 1, good.find(",\"devices\"") - good.find(':') - 1) + ",{}]",
         "expected struct VerifiedRoster with 3 elements"},
        {"\"roster\"", "expected struct VerifiedRoster"},
        {good + "x", "trailing characters"},
        {good.substr(0, good.size() - 1), "EOF"},
        {replace("[]", "[" + bytes_json(1) + "," + bytes_json(1) + "]"), "duplicate revoked fingerprint"},
        {replace("\"state\":\"active\"", "\"state\":\"\xff\""), "invalid UTF-8"},
        {std::string(100, '[') + std::string(100, ']'), "recursion limit exceeded"},
        {"", "EOF"},
    };
    for (const auto& c : cases) {
        auto r = parse_roster_snapshot(c.text);
        ASSERT_FALSE(r) << c.text;
        // Only a part of the message is compared, so the reader may add details such as a position
        // without breaking the test.
        EXPECT_NE(r.error().message().find(c.error_part), std::string::npos)
            << "got: " << r.error().message() << "\nwanted: " << c.error_part;
    }
}

// `text` with its first `from` replaced by `to`.
std::string edited(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(RosterSnapshot, ReaderKeepsToTheWrittenShapes) {
    const std::string good = encode_roster_snapshot(one_device_roster())->text;
    const std::string id = "01010101-0101-0101-0101-010101010101", account = "acacacac-acac-acac-acac-acacacacacac";
    // Cuts the device object out of the good text: the start is just past the colon, and `}},`
    // marks the end, where the first brace closes the device and the second the map. The `+ 1`
    // keeps the first brace.
    const auto device_at = good.find(":{\"device_id\"") + 1;
    const std::string device = good.substr(device_at, good.find("}},") + 1 - device_at);
    // For the duplicate, the key and a full device are put in front of the original entry, so both
    // entries are valid on their own. The two cases with `"checkpoint":7` show that broken JSON is
    // reported before a wrong value that stands earlier in the text. In the last case the arrays
    // and the outer object nest 42 deep, and the depth is reported instead of the wrong element
    // type.
    const std::pair<std::string, std::string> cases[] = {
        {edited(good, bytes_json(5), bytes_json(5, 33)), "invalid length 33, expected an array of 32 bytes"},
        {edited(good, "\"" + id + "\":", "\"" + id + "\":" + device + ",\"" + id + "\":"), "duplicate device `" + id + "`"},
        {edited(good, "\"" + id + "\":", "\"x\":"), "invalid UUID \"x\""},
        {edited(good, "\"active\"", "{\"active\":null}"), "invalid type: map, expected variant identifier"},
        // Ids only in the written spelling.
        {edited(good, account, "{" + account + "}"), "invalid UUID \"{" + account + "}\""},
        {edited(good, account, "acacacacacacacacacacacacacacacac"), "invalid UUID"},
        {edited(good, "\"state\"", "\"name\":\"laptop\",\"state\""),
         "unknown field `name`, expected one of `device_id`, `signing_key`, `olm_key`, `key_version`, `state`"},
        {edited(good, "\"revoked_fingerprints\"", "\"v\":2,\"revoked_fingerprints\""),
         "unknown field `v`, expected one of `checkpoint`, `devices`, `revoked_fingerprints`"},
        {edited(good, "{\"" + id + "\":" + device + "}", "[]"), "invalid type: sequence, expected a map"},
        // A damaged text is named as damage, though a value before the damage is wrong already.
        {R"({"checkpoint":7,"devices":{},"revoked_fingerprints":[]}})", "trailing characters"},
        {R"({"checkpoint":7,"devices":{)", "EOF while parsing an object"},
        {edited(good, "[]", "[" + std::string(40, '[') + std::string(40, ']') + "]"), "recursion limit exceeded"},
    };
    for (const auto& [text, wanted] : cases) {
        const auto read = parse_roster_snapshot(text);
        // An accepted text has no error to ask for, so a placeholder is compared instead; it
        // matches none of the wanted parts, and the remaining cases still run.
        const std::string got = read ? "(read)" : read.error().message();
        EXPECT_NE(got.find(wanted), std::string::npos) << text << "\ngot: " << got << "\nwanted: " << wanted;
    }
}

}  // namespace
}  // namespace quoralin::device_trust

/*
 * Tests how device details from a list are matched against the verified roster, how labels are
 * made fit for display and how state names are read. The roster decides: the list may differ from
 * it in just two ways, and other differences give an error. Label cleaning and state parsing are
 * tested separately from the roster.
 */
#include "quoralin/device_trust/device_metadata.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace quoralin::device_trust {
namespace {

using device_trust::testing::filled;
using device_trust::testing::filled_id;
using S = AccountDeviceState;

const Uuid kA = filled_id(0x0a), kB = filled_id(0x0b), kC = filled_id(0x0c);

VerifiedRoster roster_with(std::initializer_list<std::pair<Uuid, S>> devices) {
    VerifiedRoster r;
    // Each device gets two keys filled with n and n + 100, so the small rosters built here never
    // repeat a key.
    std::uint8_t key = 1;
    for (auto [id, state] : devices) {
        r.devices.emplace(id, VerifiedDevice{id, filled<32>(key), filled<32>(static_cast<std::uint8_t>(key + 100)), 1,
                                             state});
        ++key;
    }
    return r;
}

// Only id and state matter to these cases; the other fields are fixed fillers.
AccountDevice listed(const Uuid& id, S state) { return AccountDevice{id, "name", "linux", state, 0, {}, false}; }

TEST(ReconcileDeviceMetadata, FollowsTheRosterWithItsTwoAllowances) {
    const VerifiedRoster roster = roster_with({{kA, S::active}, {kB, S::revoked}});
    struct Case {
        const char* name;
        std::vector<AccountDevice> list;
        const char* error;  // nullptr: accepted
    };
    // The two allowances are an active device shown as blocked and an unlisted device that is
    // still incomplete. The same unknown device reported as active is refused, as is a revoked one
    // shown as active. A repeated id is an error even when both entries agree, and the order of
    // the list does not matter, as the second case shows.
    const Case cases[] = {
        {"exact", {listed(kA, S::active), listed(kB, S::revoked)}, nullptr},
        {"active shown blocked", {listed(kB, S::revoked), listed(kA, S::security_blocked)}, nullptr},
        {"unknown pending device", {listed(kA, S::active), listed(kC, S::incomplete), listed(kB, S::revoked)}, nullptr},
        {"unknown device reported active",
         {listed(kA, S::active), listed(kC, S::active), listed(kB, S::revoked)},
         "device metadata contradicts verified roster"},
        {"revoked reported active", {listed(kA, S::active), listed(kB, S::active)},
         "device metadata contradicts verified roster"},
        {"active reported incomplete", {listed(kA, S::incomplete), listed(kB, S::revoked)},
         "device metadata contradicts verified roster"},
        {"listed twice, agreeing", {listed(kA, S::active), listed(kA, S::active), listed(kB, S::revoked)},
         "device metadata contains a duplicate device"},
        {"revoked device missing", {listed(kA, S::active)},
         "device metadata is missing verified device 0b0b0b0b-0b0b-0b0b-0b0b-0b0b0b0b0b0b"},
    };
    for (const auto& c : cases) {
        auto status = reconcile_device_metadata(roster, c.list);
        if (!c.error) {
            EXPECT_TRUE(status) << c.name << ": " << status.error().full();
        } else {
            ASSERT_FALSE(status) << c.name;
            EXPECT_EQ(status.error().message(), c.error) << c.name;
        }
    }
}

TEST(SanitizeDeviceLabel, CleansAndCutsByCharacters) {
    struct Case {
        std::string in;
        // Counted in characters: the Cyrillic case keeps 7 letters, which take 14 bytes in UTF-8.
        std::size_t max;
        std::string out;
    };
    // Some literals are split, as in "\xae" "b", because a hex escape takes in every hex digit
    // that follows and would swallow the b. Invisible characters are dropped and runs of white
    // space become one space before the cut, so "ab cd" cut to 3 keeps its trailing space. When
    // nothing visible is left, the fallback name is used.
    const Case cases[] = {
        {"Laptop", 80, "Laptop"},
        {"  two\t   words  ", 80, "two words"},
        {"a\xe2\x80\xae" "b", 80, "ab"},                   // right-to-left override
        {"\xe2\x80\x8b\xef\xbb\xbf\x01\x7f", 80, "Unknown device"},  // zero-width, BOM, controls
        {" \xe3\x80\x80 \xc2\xa0 ", 80, "Unknown device"},   // ideographic and no-break spaces
        {"", 40, "Unknown device"},
        {std::string(100, 'x'), 80, std::string(80, 'x')},
        {"Ноутбук Анны", 7, "Ноутбук"},                     // characters, not bytes
        {"ab cd", 3, "ab "},                                // no trimming after the cut
        {"x\xe2\x81\xa6y\xe2\x81\xa9z", 80, "xyz"},          // isolates
        {"bad\xff" "byte", 80, "bad\xef\xbf\xbd" "byte"},     // invalid UTF-8 shown as U+FFFD
        {"a\xc2\x85" "b", 80, "ab"},                       // NEL is a C1 control: removed, not a space
        {"a\xe2\x80\xa8" "b", 80, "a b"},                  // line separator is white space
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_device_label(c.in, c.max), c.out) << c.in;
}

TEST(SanitizeDeviceLabel, MetadataCutsNameAndPlatformOnly) {
    AccountDevice d{kA, std::string(100, 'n'), std::string(50, 'p'), S::active, 5, 6, true};
    const AccountDevice clean = sanitize_device_metadata(d);
    EXPECT_EQ(clean.name, std::string(80, 'n'));
    EXPECT_EQ(clean.platform, std::string(40, 'p'));
    // With the two shortened fields copied over, equality of the whole struct shows that id,
    // state, times and flag came through unchanged.
    d.name = clean.name;
    d.platform = clean.platform;
    EXPECT_EQ(clean, d);
}

TEST(DeviceState, NamesAreExact) {
    EXPECT_EQ(parse_device_state("active"), S::active);
    EXPECT_EQ(parse_device_state("incomplete"), S::incomplete);
    // A second accepted spelling for the same state. Writing gives back "incomplete", so this name
    // does not survive a round trip.
    EXPECT_EQ(parse_device_state("pending_key_setup"), S::incomplete);
    EXPECT_EQ(parse_device_state("security_blocked"), S::security_blocked);
    EXPECT_EQ(parse_device_state("revoked"), S::revoked);
    // Matching is exact, with no case folding or trimming.
    for (std::string_view bad : {"Active", "ACTIVE", " active", "blocked", ""}) EXPECT_FALSE(parse_device_state(bad));
    EXPECT_EQ(parse_stored_device_state("Active").error().message(), "invalid roster state");
    for (S s : {S::active, S::incomplete, S::security_blocked, S::revoked})
        EXPECT_EQ(records::account_device_state_from(records::to_string(s)), s);
    EXPECT_EQ(records::to_string(S::incomplete), "incomplete");
}

}  // namespace
}  // namespace quoralin::device_trust

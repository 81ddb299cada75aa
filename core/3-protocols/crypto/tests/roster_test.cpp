/*
 * Exercises fetch_delivery_roster, which turns the server's roster answer into a list of recipient
 * devices, and the helpers that read the delivery bundles in such a list. The roster tests build
 * JSON, serve it with a chosen status through the fake endpoint, then check the devices and
 * account heads or the exact error text. Other devices of the user's own account take an extra
 * path: they must match locally verified keys, with a refresh of the trust state when they don't.
 * The bundle test needs no server and checks the byte form and the device binding directly.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fake_service.hpp"
#include "quoralin/crypto/roster.hpp"

namespace quoralin::crypto {
namespace {

using namespace client_core;
using nlohmann::ordered_json;
using test::Device;
using test::FakeEndpoint;

// Makes ids that differ only in their last byte, so their sort order is known in advance:
// id_ending(1) comes before id_ending(2). Random ids would give no fixed order to check.
Uuid id_ending(std::uint8_t last) {
    std::array<std::uint8_t, 16> b{};
    b[0] = 0x10;
    b[15] = last;
    return Uuid(b);
}

struct RosterFixture : ::testing::Test {
    test::TempDir dir;
    FakeEndpoint endpoint;
    Uuid own_account = Uuid::random_v4();
    Device me{dir.path(), endpoint, own_account};
    Uuid conversation = Uuid::random_v4();
    std::string path = "/v2/conversations/" + conversation.to_string() + "/delivery-roster";

    // Status and body are captured by value, since both parameters are gone by the time a request
    // comes in. A test calls this again to change the answer for the same path.
    void serve(int status, std::string body) {
        endpoint.on("GET " + path, [status, body](const HttpRequest&) -> Result<HttpResponse> {
            return HttpResponse{status, body, std::nullopt};
        });
    }
    Result<VerifiedDeliveryRoster> fetch() { return fetch_delivery_roster(*me.client, conversation); }
};

DeviceCryptoState identity_with_id(std::uint8_t last) { return test::new_identity(id_ending(last)); }

TEST_F(RosterFixture, SortsDeduplicatesAndLeavesThisDeviceOut) {
    auto d1 = identity_with_id(1), d2 = identity_with_id(2), d3 = identity_with_id(3);
    auto d2_again = identity_with_id(2);  // same id, other keys: the first listing wins
    auto self = me.state();
    // Six listings shrink to three devices: self is dropped, and the second d1 and d2_again are
    // repeats. d3 is listed first and d1 is in both accounts, so sorting and deduplication must
    // work across accounts.
    test::RosterAccount a{Uuid::random_v4(), {&d3, &d1, &self}};
    test::RosterAccount b{Uuid::random_v4(), {&d2, &d1, &d2_again}};
    serve(200, test::roster_json(conversation, {a, b}).dump());
    auto r = fetch();
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_EQ(r->devices.size(), 3u);
    EXPECT_EQ(r->devices[0].device_id, d1.device_id);
    EXPECT_EQ(r->devices[1].device_id, d2.device_id);
    // d2 and d2_again share an id, so only the key text shows which listing was kept.
    EXPECT_EQ(r->devices[1].key_bundle, test::bundle_text(d2));
    EXPECT_EQ(r->devices[2].device_id, d3.device_id);
    ASSERT_EQ(r->heads.size(), 2u);
    EXPECT_EQ(r->heads[0].account_id, a.account_id);
    EXPECT_EQ(r->heads[0].head_hash, test::head_hash_text());
    EXPECT_EQ(r->heads[0].sequence, 7u);

    test::RosterAccount only_me{own_account, {&self}};
    serve(200, test::roster_json(conversation, {only_me}).dump());
    auto empty = fetch();
    ASSERT_TRUE(empty) << empty.error().full();
    EXPECT_TRUE(empty->devices.empty());
    EXPECT_EQ(endpoint.requests().back().method, "GET");
}

TEST_F(RosterFixture, RefusalsGiveTheirTexts) {
    auto peer = test::new_identity();
    test::RosterAccount a{Uuid::random_v4(), {&peer}};
    const auto good = test::roster_json(conversation, {a});
    auto with = [&](const std::function<void(ordered_json&)>& change) {
        auto j = good;
        change(j);
        return j.dump();
    };
    struct Case {
        const char* name;
        int status;
        std::string body;
        const char* error;
    };
    // The non-200 cases have an empty body, so their texts must come from the status alone. The
    // two head cases separate two steps: padding fails the base64 decoding, while 33 bytes decode
    // well and fail the length check.
    const Case cases[] = {
        {"403", 403, "", "authorization expired; sign in again"},
        {"401", 401, "", "authorization expired; sign in again"},
        {"404", 404, "", "conversation is no longer available"},
        {"409", 409, "", "recipient device is unavailable; ask the recipient to open or update the app"},
        {"402", 402, "", "delivery roster rejected with HTTP 402"},
        {"502", 502, "", "delivery roster rejected with HTTP 502"},
        {"not JSON", 200, "<html>", "decode verified delivery roster"},
        {"other conversation", 200, test::roster_json(Uuid::random_v4(), {a}).dump(),
         "verified delivery roster binding mismatch"},
        {"no accounts", 200, with([](ordered_json& j) { j["accounts"] = ordered_json::array(); }),
         "verified delivery roster binding mismatch"},
        {"padded head", 200,
         with([](ordered_json& j) { j["accounts"][0]["boundary"]["head_hash"] = test::head_hash_text() + "="; }),
         "decode delivery trust head"},
        {"33-byte head", 200,
         with([](ordered_json& j) { j["accounts"][0]["boundary"]["head_hash"] = records::base64url_encode(Bytes(33, 1)); }),
         "delivery trust head has invalid length"},
        {"negative sequence", 200, with([](ordered_json& j) { j["accounts"][0]["boundary"]["sequence"] = -1; }),
         "decode verified delivery roster"},
    };
    for (const auto& c : cases) {
        serve(c.status, c.body);
        auto r = fetch();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name << ": " << r.error().full();
    }

    endpoint.on("GET " + path, [](const HttpRequest&) -> Result<HttpResponse> { return fail(test::offline_error()); });
    auto offline = fetch();
    ASSERT_FALSE(offline);
    EXPECT_TRUE(endpoint.is_network_error(offline.error()));
    endpoint.on("GET " + path, [](const HttpRequest&) -> Result<HttpResponse> {
        // The third field carries an error met while reading the body. The outer message stays the
        // decode failure, and root() still leads to the connection error.
        return HttpResponse{200, "{", Error("connection reset")};
    });
    auto broken = fetch();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "decode verified delivery roster");
    EXPECT_EQ(broken.error().root(), "connection reset");
}

TEST_F(RosterFixture, OwnDevicesMustBeLocallyVerifiedAfterOneRefresh) {
    auto mine = test::new_identity();
    auto peer = test::new_identity();
    auto self = me.state();
    test::RosterAccount own{own_account, {&self, &mine}};
    test::RosterAccount other{Uuid::random_v4(), {&peer}};
    serve(200, test::roster_json(conversation, {own, other}).dump());

    int refreshes = 0;
    // This refresh succeeds but learns nothing, so the second check fails as well. A count of one
    // shows that the fetch doesn't keep on refreshing.
    me.client->own_trust.refresh = [&]() -> Status {
        ++refreshes;
        return {};
    };
    auto refused = fetch();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kUnverifiedOwnDeviceError);
    EXPECT_EQ(refreshes, 1);

    // The refresh learns the device: accepted on the second check.
    // The trust state binds the identity keys only, so it holds no fallback key.
    me.client->own_trust.refresh = [&]() -> Status {
        ++refreshes;
        auto known = test::delivery_of(mine);
        known.fallback_key = {};
        me.verified_own.push_back({mine.device_id, known});
        return {};
    };
    auto accepted = fetch();
    ASSERT_TRUE(accepted) << accepted.error().full();
    EXPECT_EQ(refreshes, 2);
    // The two are mine and peer; self is in the roster but left out.
    EXPECT_EQ(accepted->devices.size(), 2u);
    EXPECT_TRUE(fetch());
    EXPECT_EQ(refreshes, 2);  // verified now: no further refresh

    // The same device id with keys the trust state does not hold is refused.
    auto impostor = test::new_identity(mine.device_id);
    // The refresh callback set above is still in place and can only add the keys of mine, so
    // refreshing doesn't help the impostor.
    test::RosterAccount swapped{own_account, {&impostor}};
    serve(200, test::roster_json(conversation, {swapped, other}).dump());
    auto r = fetch();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kUnverifiedOwnDeviceError);
}

TEST(DeliveryBundle, CanonicalFormOnly) {
    auto state = test::new_identity();
    const auto bundle = test::delivery_of(state);
    const auto bytes = encode_delivery_bundle(bundle);
    ASSERT_EQ(bytes.size(), 114u);
    EXPECT_EQ(*decode_delivery_bundle(bytes), bundle);
    // The bad forms all start from the valid 114 bytes: one has 113 bytes, one 115, one a changed
    // second byte, and one its first two bytes exchanged.
    auto short_one = bytes;
    short_one.pop_back();
    auto long_one = bytes;
    long_one.push_back(0);
    auto v2 = bytes;
    v2[1] = 2;
    auto swapped = bytes;
    std::swap(swapped[0], swapped[1]);
    for (const auto& b : {short_one, long_one, v2, swapped})
        EXPECT_EQ(decode_delivery_bundle(b).error().message(), "delivery key bundle is not canonical VELK v1");

    auto other = test::new_identity();
    // The second entry pairs the id of other with the bundle of state, which must be refused even
    // though the bundle itself is well formed.
    std::vector<DeliveryDevice> devices = {{state.device_id, test::bundle_text(state)},
                                           {other.device_id, test::bundle_text(state)}};
    EXPECT_EQ(collect_sender_bundles(devices).error().message(), "sender delivery bundle binding mismatch");
    devices[1].key_bundle = test::bundle_text(other);
    auto map = collect_sender_bundles(devices);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->at(other.device_id), test::delivery_of(other));
    // '+' is in the standard base64 alphabet but not in the URL one, so the text already fails to
    // decode, and this one bad entry fails the whole collection.
    devices[0].key_bundle[0] = '+';
    EXPECT_EQ(collect_sender_bundles(devices).error().message(), "decode sender delivery key bundle");
}

}  // namespace
}  // namespace quoralin::crypto

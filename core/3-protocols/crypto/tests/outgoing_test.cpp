/*
 * Tests the durable sending path on a real store file with a scripted service. Plaintexts wait in
 * a queue until encrypt_pending_plaintexts fetches the conversation's roster, encrypts for its
 * devices and stores the outbox row together with the new session state. The tests check what
 * peers can open, what is left behind when an item fails, which recipients are refused, and that
 * two workers on the same store keep each other's sessions. Time is passed in as a number, so
 * nothing waits for a clock.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fake_service.hpp"
#include "quoralin/crypto/incoming.hpp"
#include "quoralin/crypto/outgoing.hpp"

namespace quoralin::crypto {
namespace {

using namespace client_core;
using test::Device;
using test::FakeEndpoint;

// Milliseconds. The offsets in the tests, such as 6000 for six seconds, are in the same unit.
constexpr std::int64_t kNow = 1'700'000'000'000;

struct Outgoing : ::testing::Test {
    // The order of the members matters: me is built from dir, endpoint and my_account, and is
    // destroyed before the folder that holds its store file.
    test::TempDir dir;
    FakeEndpoint endpoint;
    Uuid my_account = Uuid::random_v4();
    Uuid peer_account = Uuid::random_v4();
    Device me{dir.path(), endpoint, my_account};
    Uuid conversation = Uuid::random_v4();

    // Serves a roster of this device's account followed by the peer account. The text is built
    // once from the states as they are now, so later changes to them don't reach it, and the
    // pointers in peers are needed only during the call.
    void serve_roster(const Uuid& conv, const std::vector<const DeviceCryptoState*>& peers) {
        auto self = me.state();
        // Own other devices are verified locally, so the roster check accepts them.
        test::RosterAccount mine{my_account, {&self}};
        test::RosterAccount theirs{peer_account, peers};
        auto body = test::roster_json(conv, {mine, theirs}).dump();
        endpoint.on("GET /v2/conversations/" + conv.to_string() + "/delivery-roster",
                    [body](const HttpRequest&) -> Result<HttpResponse> { return HttpResponse{200, body, std::nullopt}; });
    }
    Uuid queue(const std::string& text, const Uuid& conv, std::int64_t at = kNow) {
        auto id = Uuid::random_v4();
        auto s = store::enqueue_pending_plaintext(me.client->store, id, conv, "text", test::to_bytes(text), at);
        EXPECT_TRUE(s) << s.error().full();
        return id;
    }
    // Claims as of 10,000,000 ms (about 2 h 47 min) after kNow, so no row is missed because it
    // isn't due yet. On failure it records the error and returns an empty list, so callers check
    // the size before they index.
    std::vector<store::OutboxClaim> outbox() {
        auto rows = store::claim_outbox_batch(me.client->store, kNow + 10'000'000, 64);
        EXPECT_TRUE(rows) << rows.error().full();
        return rows ? *rows : std::vector<store::OutboxClaim>{};
    }
    std::vector<DeviceCryptoState> peers(std::size_t n) {
        std::vector<DeviceCryptoState> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(test::new_identity());
        return out;
    }
    // The pointers refer to elements of v, so v must outlive them and must not grow meanwhile.
    static std::vector<const DeviceCryptoState*> ptrs(const std::vector<DeviceCryptoState>& v) {
        std::vector<const DeviceCryptoState*> out;
        for (const auto& s : v) out.push_back(&s);
        return out;
    }
};

TEST_F(Outgoing, QueuedPlaintextBecomesOneEnvelopePerDeviceThatEachPeerOpens) {
    auto devices = peers(3);
    serve_roster(conversation, ptrs(devices));
    auto event = queue("hello group", conversation);
    auto promoted = encrypt_pending_plaintexts(*me.client, kNow, 32);
    ASSERT_TRUE(promoted) << promoted.error().full();
    EXPECT_EQ(*promoted, 1u);

    auto rows = outbox();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].event_kind, kOutboxEventKind);
    EXPECT_EQ(rows[0].client_event_id, event);
    auto payload = records::parse<V2OutboxPayload>(test::to_string(rows[0].ciphertext));
    ASSERT_TRUE(payload) << payload.error().full();
    // Two accounts are listed, the sender's own first, but there are three envelopes: the sending
    // device gets none for itself.
    ASSERT_EQ(payload->rosters.size(), 2u);
    EXPECT_EQ(payload->rosters[0].account_id, my_account);
    ASSERT_EQ(payload->envelopes.size(), 3u);
    EXPECT_EQ(me.state().sessions.size(), 3u);  // stored with the row

    // Envelopes are matched by recipient id, so the test doesn't depend on their order in the
    // payload.
    for (auto& env : payload->envelopes) {
        auto peer = std::find_if(devices.begin(), devices.end(),
                                 [&](const DeviceCryptoState& d) { return d.device_id == env.recipient_device_id; });
        ASSERT_NE(peer, devices.end());
        auto bytes = records::base64url_decode(env.ciphertext);
        ASSERT_TRUE(bytes);
        // The peer must pass the same conversation and event id that the sender used, and the
        // stored ciphertext is the envelope text in base64url.
        auto content = decrypt_trusted_envelope(*peer, test::delivery_of(me.state()), test::to_string(*bytes),
                                                conversation, event);
        ASSERT_TRUE(content) << content.error().full();
        EXPECT_EQ(test::to_string(content->body), "hello group");
    }
}

TEST_F(Outgoing, GroupRosterAboveThreeDevicesIsServedOnTheDurablePath) {
    auto devices = peers(5);
    serve_roster(conversation, ptrs(devices));
    queue("to five", conversation);
    // The limit of 32 counts queued items, not recipients: one item is promoted here and yields
    // five envelopes.
    EXPECT_EQ(*encrypt_pending_plaintexts(*me.client, kNow, 32), 1u);
    auto rows = outbox();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(records::parse<V2OutboxPayload>(test::to_string(rows[0].ciphertext))->envelopes.size(), 5u);
}

TEST_F(Outgoing, FailedItemsGoBackToTheQueueAndStoreNothing) {
    // The stored text is compared as a whole afterwards, so even a session added for a failed item
    // would show.
    auto before = *store::load_crypto_snapshot(me.client->store);
    auto peer = test::new_identity();
    auto other = test::new_identity();

    auto empty_conv = Uuid::random_v4();
    serve_roster(empty_conv, {});
    auto offline_conv = Uuid::random_v4();
    endpoint.on("GET /v2/conversations/" + offline_conv.to_string() + "/delivery-roster",
                [](const HttpRequest&) -> Result<HttpResponse> { return fail(test::offline_error()); });
    auto wrong_bundle_conv = Uuid::random_v4();
    {
        auto self = me.state();
        auto body = test::roster_json(wrong_bundle_conv, {{my_account, {&self}}, {peer_account, {&peer}}});
        // The entry keeps the peer's device id but delivers another device's keys, so id and
        // bundle don't belong together.
        body["accounts"][1]["devices"][0]["key_bundle"] = test::bundle_text(other);
        endpoint.on("GET /v2/conversations/" + wrong_bundle_conv.to_string() + "/delivery-roster",
                    [s = body.dump()](const HttpRequest&) -> Result<HttpResponse> {
                        return HttpResponse{200, s, std::nullopt};
                    });
    }
    auto e_empty = queue("a", empty_conv, kNow - 3);
    auto e_offline = queue("b", offline_conv, kNow - 2);
    auto e_wrong = queue("c", wrong_bundle_conv, kNow - 1);

    auto promoted = encrypt_pending_plaintexts(*me.client, kNow, 32);
    // The run itself succeeds with a count of 0: a failing item is put back and doesn't turn the
    // whole call into an error.
    ASSERT_TRUE(promoted) << promoted.error().full();
    EXPECT_EQ(*promoted, 0u);
    EXPECT_TRUE(outbox().empty());
    EXPECT_EQ(*store::load_crypto_snapshot(me.client->store), before);

    // Due again after the deferral (5 s) or the first retry delay (500 ms): the offline item kept its count.
    auto again = store::claim_pending_plaintexts(me.client->store, kNow + 6000, 32);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), 3u);
    std::map<Uuid, std::uint32_t> attempts;
    for (const auto& c : *again) attempts[c.client_event_id] = c.attempt_count;
    EXPECT_EQ(attempts[e_empty], 1u);
    EXPECT_EQ(attempts[e_offline], 0u);
    EXPECT_EQ(attempts[e_wrong], 1u);
}

TEST_F(Outgoing, DirectAndGroupGuards) {
    auto devices = peers(2);
    serve_roster(conversation, ptrs(devices));
    const auto body = test::to_bytes("call offer");
    auto stranger = Uuid::random_v4();

    // The stranger is on no roster, so the call is refused. The two checks after the group case
    // confirm that neither refusal left a row or a session behind.
    auto absent = select_direct_peer(*me.client, stranger, conversation, Uuid::random_v4(), "call_offer", body, kNow);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message(), "selected peer is absent from the verified delivery roster");
    // The local list may be shorter than the roster but must not name a device that the roster
    // lacks. Here the stranger is the extra one, while the call further down omits devices[1] and
    // is accepted.
    auto contradicts = check_group_roster(*me.client, {me.id, devices[0].device_id, stranger}, conversation,
                                          Uuid::random_v4(), "attachment", body, kNow);
    ASSERT_FALSE(contradicts);
    EXPECT_EQ(contradicts.error().message(), "local group membership contradicts the verified delivery roster");
    EXPECT_TRUE(outbox().empty());
    EXPECT_TRUE(me.state().sessions.empty());

    // A roster device the local group does not list is encrypted to as well.
    auto sent = check_group_roster(*me.client, {me.id, devices[0].device_id}, conversation, Uuid::random_v4(),
                                   "attachment", body, kNow);
    ASSERT_TRUE(sent) << sent.error().full();
    ASSERT_TRUE(select_direct_peer(*me.client, devices[1].device_id, conversation, Uuid::random_v4(), "call_offer",
                                   body, kNow));
    auto rows = outbox();
    ASSERT_EQ(rows.size(), 2u);
    // Both rows hold two envelopes. Selecting devices[1] as the direct peer is a condition on the
    // roster, not a filter on who receives the message.
    for (const auto& r : rows) EXPECT_EQ(records::parse<V2OutboxPayload>(test::to_string(r.ciphertext))->envelopes.size(), 2u);

    // The recipient count is refused before the entries themselves are judged, though they repeat
    // one unknown device.
    std::vector<DeliveryDevice> too_many(128, DeliveryDevice{stranger, ""});
    auto r = encrypt_to_outbox({{}, too_many}, *me.client, "text", body, conversation, Uuid::random_v4(), kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "verified delivery roster has invalid recipient count");
}

TEST_F(Outgoing, ConcurrentRunsKeepEverySession) {
    // Two workers encrypt at once for different peers; each stores a whole snapshot, and none may
    // drop the sessions the other one stored.
    constexpr int kConversations = 8;
    std::vector<DeviceCryptoState> devices = peers(kConversations);
    std::vector<Uuid> convs;
    for (int i = 0; i < kConversations; ++i) {
        convs.push_back(Uuid::random_v4());
        // One separate peer for each conversation, so a complete result has exactly eight
        // sessions.
        serve_roster(convs.back(), {&devices[i]});
    }
    std::vector<Uuid> events;
    for (int i = 0; i < kConversations; ++i) events.push_back(queue("m" + std::to_string(i), convs[i], kNow - 100 + i));

    auto second_client = *me.client;  // another handle to the same store file
    std::size_t a = 0, b = 0;
    // The limits 1 + 3 and 4 add up to the eight queued items, so the sum reaches 8 only if no
    // item is skipped or claimed twice. A failed run counts as 0 and shows as a short sum.
    std::thread t1([&] { a = encrypt_pending_plaintexts(*me.client, kNow, 1).value_or(0) +
                             encrypt_pending_plaintexts(*me.client, kNow, 3).value_or(0); });
    std::thread t2([&] { b = encrypt_pending_plaintexts(second_client, kNow, 4).value_or(0); });
    t1.join();
    t2.join();
    EXPECT_EQ(a + b, static_cast<std::size_t>(kConversations));
    EXPECT_EQ(outbox().size(), static_cast<std::size_t>(kConversations));
    auto state = me.state();
    // Rows alone wouldn't reveal a lost update: a snapshot written over a newer one would leave
    // eight rows but fewer sessions.
    EXPECT_EQ(state.sessions.size(), static_cast<std::size_t>(kConversations));
}

}  // namespace
}  // namespace quoralin::crypto

/*
 * Drives the messaging routes of a running server as two devices, Alice's and Bob's, that share
 * one direct conversation. The fixture activates both, publishes their identities and then opens
 * the conversation, so a test can send at once. Most tests post an event as one device and read it
 * back as the other through sync, following the cursor from page to page. Row counts back this up
 * where refused or acknowledged data must leave nothing stored. The last test opens a WebSocket
 * and expects a new event to wake it.
 */
#include <gtest/gtest.h>

#include "server_harness.hpp"

namespace quoralin::server::test {
namespace {

class ServerMessaging : public ::testing::Test {
protected:
    // The order matters: activation yields the ids and tokens that the later calls use, and a
    // device can be a recipient once its identity is published.
    void SetUp() override {
        a = h.activate("Alice");
        b = h.activate("Bob");
        h.publish_identity(a);
        h.publish_identity(b);
        conversation = h.create_direct(a, b);
    }

    // A wrong status is recorded without ending the test, and the body is parsed and returned
    // either way. Passing 409 as `expect` therefore lets a test look at the fields of the error
    // answer.
    nlohmann::json sync(const Device& d, const std::string& query, int expect = 200) {
        auto r = h.call("GET", "/v2/sync?" + query, "", d.access_token);
        EXPECT_EQ(r.status, expect) << r.body;
        return r.json();
    }

    Harness h;
    Device a, b;
    std::string conversation;
};

TEST_F(ServerMessaging, DirectConversationIsListedForBothAndCreatedOnce) {
    for (const auto* d : {&a, &b}) {
        auto list = h.call("GET", "/v2/conversations", "", d->access_token).json()["conversations"];
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]["conversation_id"], conversation);
        EXPECT_EQ(list[0]["kind"], "direct");
        EXPECT_TRUE(list[0]["title"].is_null());
        // The comparison is ordered: Alice's device, which opened the conversation, comes first
        // whichever of the two asks.
        EXPECT_EQ(list[0]["member_device_ids"], (nlohmann::json{a.device_id, b.device_id}));
    }
    // Opening it again from Bob's side gives the same id, so the pair has one conversation whoever
    // starts it.
    EXPECT_EQ(h.create_direct(b, a), conversation);
}

TEST_F(ServerMessaging, RosterListsBothAccountsWithCanonicalBundles) {
    auto r = h.call("GET", "/v2/conversations/" + conversation + "/delivery-roster", "", a.access_token);
    ASSERT_EQ(r.status, 200) << r.body;
    auto roster = r.json();
    EXPECT_EQ(roster["conversation_id"], conversation);
    ASSERT_EQ(roster["accounts"].size(), 2u);
    for (const auto& account : roster["accounts"]) {
        // publish_identity registered a genesis for each account, which is the first record of its
        // chain, hence sequence 1.
        EXPECT_EQ(account["boundary"]["sequence"], 1);
        // A 32-byte hash takes 43 characters in base64url without padding: 256 bits at 6 per
        // character, rounded up.
        EXPECT_EQ(account["boundary"]["head_hash"].get<std::string>().size(), 43u);
        ASSERT_EQ(account["devices"].size(), 1u);
        EXPECT_EQ(account["devices"][0]["key_bundle"].get<std::string>().size(), 152u);
    }
}

TEST_F(ServerMessaging, MailboxPagesAckAndStaleCursorRecovery) {
    // The five ciphertexts differ in their last letter, A to E, so the first and the last event
    // can be told apart below. With a limit of 2 they come back as pages of 2, 2 and 1, and
    // has_more turns false on the third.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(h.send_event(a, conversation, new_uuid(), b.device_id, "Y2lwaGVyQUF" + std::string(1, static_cast<char>('A' + i))).status, 200);
    auto p1 = sync(b, "limit=2");
    ASSERT_EQ(p1["events"].size(), 2u);
    EXPECT_TRUE(p1["has_more"]);
    EXPECT_EQ(p1["events"][0]["ciphertext"], "Y2lwaGVyQUFA");
    EXPECT_EQ(p1["events"][0]["sender_device_id"], a.device_id);
    EXPECT_EQ(p1["events"][0]["conversation_id"], conversation);
    EXPECT_LT(p1["events"][0]["event_order"], p1["events"][1]["event_order"]);
    auto p2 = sync(b, "limit=2&cursor=" + p1["next_cursor"].get<std::string>());
    ASSERT_EQ(p2["events"].size(), 2u);
    auto p3 = sync(b, "limit=2&cursor=" + p2["next_cursor"].get<std::string>());
    ASSERT_EQ(p3["events"].size(), 1u);
    EXPECT_FALSE(p3["has_more"]);
    EXPECT_EQ(p3["events"][0]["ciphertext"], "Y2lwaGVyQUFE");
    // The sender's own mailbox holds nothing: envelopes went to the recipient only.
    EXPECT_TRUE(sync(a, "limit=250")["events"].empty());

    // Acknowledging the last page's cursor covers the two earlier pages as well, though they were
    // not acknowledged on their own: the mailbox table ends up empty.
    auto ack = h.call("POST", "/v2/sync/ack", nlohmann::json{{"cursor", p3["next_cursor"]}}.dump(), b.access_token);
    ASSERT_EQ(ack.status, 200) << ack.body;
    EXPECT_TRUE(sync(b, "limit=250")["events"].empty());
    EXPECT_EQ(h.count_rows("mailbox"), 0);

    // A cursor behind the acknowledged point, a forged one, or another device's: stale.
    for (const std::string& cursor : {p1["next_cursor"].get<std::string>(), std::string("999.AAAA"),
                                      sync(a, "limit=1")["next_cursor"].get<std::string>()}) {
        // A stale cursor gets 409 with retryable false, because sending the same cursor again
        // cannot help. The client has to ask for a new one, as the recovery below does.
        auto stale = sync(b, "limit=250&cursor=" + cursor, 409);
        EXPECT_EQ(stale["code"], "cursor_stale");
        EXPECT_EQ(stale["retryable"], false);
        EXPECT_TRUE(stale["message"].is_string());
    }
    auto rec = h.call("POST", "/v2/sync/cursor/recover", "{}", b.access_token);
    ASSERT_EQ(rec.status, 200) << rec.body;
    EXPECT_TRUE(rec.json()["acknowledged_event_order"].is_number_unsigned());
    // The event is sent after the recovery and comes back alone, so the recovered cursor neither
    // skips new events nor brings back the five already acknowledged.
    ASSERT_EQ(h.send_event(a, conversation, new_uuid(), b.device_id, "bmV3").status, 200);
    auto after = sync(b, "limit=250&cursor=" + rec.json()["cursor"].get<std::string>());
    ASSERT_EQ(after["events"].size(), 1u);
    EXPECT_EQ(after["events"][0]["ciphertext"], "bmV3");
}

TEST_F(ServerMessaging, SenderComesFromTheTokenNotTheBody) {
    // The body names Bob's device as sender in two extra fields. The request is still accepted,
    // but the stored event carries Alice's device, whose token made the call.
    nlohmann::json body{{"client_event_id", new_uuid()}, {"conversation_id", conversation},
                        {"sender_device_id", b.device_id}, {"sender", b.device_id},
                        {"envelopes", {{{"ciphertext", "Zm9yZ2Vk"}, {"recipient_device_id", b.device_id}}}},
                        {"event_kind", "message.olm.v1"},
                        {"rosters", {{{"account_id", a.user_id}, {"head_hash", std::string(43, 'A')},
                                      {"revocation_epoch", 0}, {"sequence", 1}}}}};
    ASSERT_EQ(h.call("POST", "/v2/events", body.dump(), a.access_token).status, 200);
    auto page = sync(b, "limit=250");
    ASSERT_EQ(page["events"].size(), 1u);
    EXPECT_EQ(page["events"][0]["sender_device_id"], a.device_id);
}

TEST_F(ServerMessaging, ForeignDevicesAreRefused) {
    // Carol's identity is published, so what sets her apart from Alice and Bob is that she is not
    // in the conversation. Its routes answer her with 404, as if it did not exist.
    auto c = h.activate("Carol");
    h.publish_identity(c);
    EXPECT_EQ(h.send_event(c, conversation, new_uuid(), b.device_id, "eA").status, 404);
    EXPECT_EQ(h.call("GET", "/v2/conversations/" + conversation + "/delivery-roster", "", c.access_token).status, 404);
    EXPECT_EQ(h.call("GET", "/v2/devices/" + a.device_id + "/presence", "", c.access_token).status, 404);
    // A member cannot address a device outside the conversation either.
    EXPECT_EQ(h.send_event(a, conversation, new_uuid(), c.device_id, "eA").status, 409);
    // Nor publish keys for another device.
    EXPECT_EQ(h.call("PUT", "/v1/devices/" + b.device_id + "/keys", R"({"key_bundle":[]})", a.access_token).status, 403);
    // The refused sends left no trace, neither in Carol's mailbox nor in the events table.
    EXPECT_TRUE(sync(c, "limit=250")["events"].empty());
    EXPECT_EQ(h.count_rows("events"), 0);
}

TEST_F(ServerMessaging, DuplicateClientEventIdIsDeduplicated) {
    // Both sends use one id but different ciphertexts, as a client might after losing the first
    // answer. The second still gets 200, with the first event's sequence and order, and Bob
    // receives one event.
    const auto id = new_uuid();
    auto first = h.send_event(a, conversation, id, b.device_id, "b25l");
    auto second = h.send_event(a, conversation, id, b.device_id, "dHdv");
    ASSERT_EQ(first.status, 200);
    ASSERT_EQ(second.status, 200);
    EXPECT_FALSE(first.json()["duplicate"]);
    EXPECT_TRUE(second.json()["duplicate"]);
    EXPECT_EQ(first.json()["server_sequence"], second.json()["server_sequence"]);
    EXPECT_EQ(first.json()["event_order"], second.json()["event_order"]);
    EXPECT_FALSE(second.json()["rosters"].empty());
    EXPECT_EQ(sync(b, "limit=250")["events"].size(), 1u);
    // The same id from another device is a conflict, not a duplicate of someone else's event.
    EXPECT_EQ(h.send_event(b, conversation, id, a.device_id, "b25l").status, 409);
}

TEST_F(ServerMessaging, WebSocketWakesTheRecipientOnNewEvent) {
    // The refused upgrade has its own client, so the socket used below starts fresh.
    WsClient refused(h.port(), h.ca());
    EXPECT_FALSE(refused.connect("not-a-token"));

    WsClient ws(h.port(), h.ca());
    // Bob's socket has to be open before the send, both for the presence answer and for the
    // wake-up.
    ASSERT_TRUE(ws.connect(b.access_token));
    auto presence = h.call("GET", "/v2/devices/" + b.device_id + "/presence", "", a.access_token);
    ASSERT_EQ(presence.status, 200);
    EXPECT_TRUE(presence.json()["online"]);
    ASSERT_EQ(h.send_event(a, conversation, new_uuid(), b.device_id, "d2FrZQ").status, 200);
    // What counts is that some frame arrives within three seconds; its content is not checked.
    auto frame = ws.read_text(3000ms);
    ASSERT_TRUE(frame.has_value());
}

}  // namespace
}  // namespace quoralin::server::test

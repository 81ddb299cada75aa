/*
 * Exercises encryption between two devices over Olm: session creation and reuse, replay refusal,
 * and the checks that tie an envelope to its devices, conversation and event. Pair holds both
 * device states and one conversation, and its send and receive change those states, so the order
 * of calls within a test matters. An envelope passes through parsing, identity checks, Olm
 * decryption and then a comparison of the decrypted content with the expected ids. The error text
 * shows which stage refused it.
 */
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "quoralin/crypto/envelope.hpp"
#include "support.hpp"

namespace quoralin::crypto {
namespace {

using client_core::encrypt_for_trusted_device;
using nlohmann::ordered_json;
using test::delivery_of;
using test::new_identity;
using test::to_bytes;

// Both directions use the same conversation, so tests that need a wrong one call
// decrypt_trusted_envelope directly.
struct Pair {
    DeviceCryptoState a = new_identity();
    DeviceCryptoState b = new_identity();
    Uuid conversation = Uuid::random_v4();

    std::string send(DeviceCryptoState& from, DeviceCryptoState& to, const Uuid& event, std::string_view text) {
        auto e = encrypt_for_trusted_device(from, delivery_of(to), conversation, event, "text", to_bytes(text));
        // The streamed error() is evaluated only when the check fails, so it is not read from a
        // success. The failure is not fatal, and the caller then gets an empty string.
        EXPECT_TRUE(e) << e.error().full();
        return e ? *e : std::string();
    }
    Result<BoundContent> receive(DeviceCryptoState& at, DeviceCryptoState& from, const std::string& env,
                                 const Uuid& event) {
        return decrypt_trusted_envelope(at, delivery_of(from), env, conversation, event);
    }
};

std::uint64_t type_of(const std::string& envelope) {
    // Type 0 is an Olm pre-key message and 1 a normal one. An empty string from a failed send
    // makes parse throw, which also fails the test.
    return ordered_json::parse(envelope)["olm_message"]["type"].get<std::uint64_t>();
}

TEST(Envelope, PreKeyThenNormalBothWays) {
    Pair p;
    auto e1 = Uuid::random_v4(), e2 = Uuid::random_v4(), e3 = Uuid::random_v4();
    auto m1 = p.send(p.a, p.b, e1, "one");
    auto m2 = p.send(p.a, p.b, e2, "two");
    EXPECT_EQ(p.a.sessions[p.b.device_id].size(), 1u);  // reused, not re-created
    EXPECT_EQ(type_of(m1), 0u);
    // Still a pre-key message, although the session is reused: Olm keeps sending these until the
    // sender has decrypted something from the other side.
    EXPECT_EQ(type_of(m2), 0u);
    // rfind with position 0 tests for a prefix, which pins the order of the first two fields as
    // well as their values.
    EXPECT_EQ(m1.rfind("{\"version\":1,\"sender_device_id\":\"" + p.a.device_id.to_string() + "\"", 0), 0u);

    // Received out of order: the second pre-key message opens the session, the first uses it.
    auto r2 = p.receive(p.b, p.a, m2, e2);
    ASSERT_TRUE(r2) << r2.error().full();
    EXPECT_EQ(test::to_string(r2->body), "two");
    auto r1 = p.receive(p.b, p.a, m1, e1);
    ASSERT_TRUE(r1) << r1.error().full();
    EXPECT_EQ(test::to_string(r1->body), "one");
    EXPECT_EQ(r1->content_kind, "text");
    EXPECT_EQ(p.b.sessions[p.a.device_id].size(), 1u);

    auto reply = p.send(p.b, p.a, e3, "three");
    // b already holds the session opened by a's message, so its first reply is a normal message.
    // Once a has read it, a's next message is normal too.
    EXPECT_EQ(type_of(reply), 1u);
    auto r3 = p.receive(p.a, p.b, reply, e3);
    ASSERT_TRUE(r3) << r3.error().full();
    auto next = p.send(p.a, p.b, Uuid::random_v4(), "four");
    EXPECT_EQ(type_of(next), 1u);
}

TEST(Envelope, ReplaysAreRefused) {
    Pair p;
    auto e1 = Uuid::random_v4(), e2 = Uuid::random_v4();
    auto pre = p.send(p.a, p.b, e1, "pre-key");
    ASSERT_TRUE(p.receive(p.b, p.a, pre, e1));
    auto replay = p.receive(p.b, p.a, pre, e1);
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error().message(), "replayed Olm pre-key message refused");
    // The refused replay must not leave a second session behind.
    EXPECT_EQ(p.b.sessions[p.a.device_id].size(), 1u);

    auto normal = p.send(p.b, p.a, e2, "normal");
    ASSERT_TRUE(p.receive(p.a, p.b, normal, e2));
    auto again = p.receive(p.a, p.b, normal, e2);
    ASSERT_FALSE(again);
    // A normal message carries nothing to open a session with, and its message key is used up by
    // the first decryption, so the replay fails as undecryptable rather than as a named replay.
    EXPECT_EQ(again.error().message(), "no Olm session can decrypt the normal message");
}

TEST(Envelope, SimultaneousFirstMessagesEachOpenASession) {
    Pair p;
    auto ea = Uuid::random_v4(), eb = Uuid::random_v4();
    auto from_a = p.send(p.a, p.b, ea, "a");
    auto from_b = p.send(p.b, p.a, eb, "b");
    ASSERT_TRUE(p.receive(p.b, p.a, from_a, ea));
    ASSERT_TRUE(p.receive(p.a, p.b, from_b, eb));
    // One session is a's own outbound one, the other was opened by b's pre-key message, since
    // neither side had seen the other's when it sent.
    EXPECT_EQ(p.a.sessions[p.b.device_id].size(), 2u);
    // Several rounds show that both sides keep understanding each other with two sessions in
    // place, whichever one a sender picks.
    for (int i = 0; i < 3; ++i) {
        auto e = Uuid::random_v4();
        ASSERT_TRUE(p.receive(p.b, p.a, p.send(p.a, p.b, e, "x"), e));
        auto f = Uuid::random_v4();
        ASSERT_TRUE(p.receive(p.a, p.b, p.send(p.b, p.a, f, "y"), f));
    }
}

TEST(Envelope, EncryptionRefusesSelfAndEmptyBodyWithoutChangingState) {
    Pair p;
    // Each pair breaks one rule only: the first targets the sender itself with a valid body, the
    // second a valid peer with an empty body.
    for (auto [to, body] : {std::pair{&p.a, std::string("x")}, std::pair{&p.b, std::string()}}) {
        auto r = encrypt_for_trusted_device(p.a, delivery_of(*to), p.conversation, Uuid::random_v4(), "text",
                                            to_bytes(body));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "invalid trusted-device encryption target");
        // The refusal has to come before a session is created, or a failed call would leave one in
        // the state.
        EXPECT_TRUE(p.a.sessions.empty());
    }
}

TEST(Envelope, BindingChecksRunBeforeAndAfterOlm) {
    Pair p;
    auto c = new_identity();
    auto event = Uuid::random_v4();
    const auto good = p.send(p.a, p.b, event, "bound");
    // Each edit starts from a fresh parse of the good envelope, so changes do not add up.
    // ordered_json keeps the fields in their written order.
    auto edit = [&](const std::function<void(ordered_json&)>& change) {
        auto j = ordered_json::parse(good);
        change(j);
        return j.dump();
    };
    struct Case {
        const char* name;
        std::string envelope;
        const char* error;
    };
    // The first three cases fail while decoding, the next three on identity, and the last reaches
    // the session lookup, where b has no session for a. Keys are compared as exact text, so one
    // added "=" is a mismatch.
    const Case cases[] = {
        {"trailing text", good + " x", "decode trusted-device Olm envelope"},
        {"type 2", edit([](ordered_json& j) { j["olm_message"]["type"] = 2; }), "decode trusted-device Olm envelope"},
        {"missing key", edit([](ordered_json& j) { j.erase("recipient_curve25519"); }),
         "decode trusted-device Olm envelope"},
        {"version 2", edit([](ordered_json& j) { j["version"] = 2; }),
         "trusted-device Olm envelope identity binding mismatch"},
        {"other recipient", edit([&](ordered_json& j) { j["recipient_device_id"] = c.device_id.to_string(); }),
         "trusted-device Olm envelope identity binding mismatch"},
        {"padded sender key",
         edit([](ordered_json& j) { j["sender_curve25519"] = j["sender_curve25519"].get<std::string>() + "="; }),
         "trusted-device Olm envelope identity binding mismatch"},
        {"normal message from a stranger", edit([](ordered_json& j) { j["olm_message"]["type"] = 1; }),
         "no Olm session can decrypt the normal message"},
    };
    for (const auto& k : cases) {
        auto r = p.receive(p.b, p.a, k.envelope, event);
        ASSERT_FALSE(r) << k.name;
        EXPECT_EQ(r.error().message(), k.error) << k.name << ": " << r.error().full();
    }
    EXPECT_TRUE(p.b.sessions.empty());  // nothing above reached a session

    // Unknown keys are skipped and the array form is read too.
    auto extra = edit([](ordered_json& j) { j["note"] = "ignored"; });
    // The envelope itself is valid, so Olm decrypts it. Only the event id inside the decrypted
    // content shows that it belongs elsewhere.
    auto other_event = decrypt_trusted_envelope(p.b, delivery_of(p.a), extra, p.conversation, Uuid::random_v4());
    ASSERT_FALSE(other_event);
    EXPECT_EQ(other_event.error().message(), "trusted decrypted E2EE content binding mismatch");

    auto e2 = Uuid::random_v4();
    auto second = ordered_json::parse(p.send(p.a, p.b, e2, "array"));
    ordered_json array = ordered_json::array();
    // The array form has no names, so position decides the meaning. This works because
    // ordered_json iterates in written order; a plain json object would sort the keys. Only the
    // outer object is flattened.
    for (auto& [k, v] : second.items()) array.push_back(v);
    auto r = decrypt_trusted_envelope(p.b, delivery_of(p.a), array.dump(), p.conversation, e2);
    ASSERT_TRUE(r) << r.error().full();
    // The event id matches here, so the conversation alone causes the refusal.
    auto wrong_conversation = decrypt_trusted_envelope(p.b, delivery_of(p.a), p.send(p.a, p.b, event, "z"),
                                                       Uuid::random_v4(), event);
    ASSERT_FALSE(wrong_conversation);
    EXPECT_EQ(wrong_conversation.error().message(), "trusted decrypted E2EE content binding mismatch");
}

TEST(Envelope, BoundContentRoundTripAndStrictBody) {
    BoundContent c{1, Uuid::random_v4(), Uuid::random_v4(), Uuid::random_v4(), Uuid::random_v4(), "text", {0, 255, 7}};
    auto text = records::write(c);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\"content_kind\":\"text\",\"body\":[0,255,7]}"), std::string::npos);
    auto back = records::parse<BoundContent>(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->body, c.body);
    auto j = ordered_json::parse(*text);
    // Body bytes are written as JSON numbers, so 256 is valid JSON but does not fit a byte. It
    // must be refused, not wrapped to 0.
    j["body"][0] = 256;
    EXPECT_FALSE(records::parse<BoundContent>(j.dump()));
    c.content_kind = std::string("\xff", 1);  // not UTF-8: a writer failure, not a crash
    EXPECT_FALSE(records::write(c));
}

}  // namespace
}  // namespace quoralin::crypto

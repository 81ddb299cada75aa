/*
 * Exercises the handshake and the transport ciphers with both ends in one process, handing each
 * message from one HandshakeState to the other. One test replays a published vector with fixed
 * ephemeral keys, which makes the output comparable byte for byte; the others build their states
 * without ephemerals and check sizes, errors and state changes. Messages must go in order,
 * initiator first, and split() comes after the third, yielding a send and a receive cipher for
 * each end. Reads change the state even when they fail, so tests that damage messages start from a
 * fresh pair.
 */
#include "quoralin/noise/noise.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quoralin::noise {
namespace {

Bytes hex(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Copies whatever was decoded, so the text must hold no more bytes than a Key32; a shorter one
// leaves zeros at the end.
Key32 key(const std::string& text) {
    Key32 out{};
    auto bytes = hex(text);
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Pair {
    HandshakeState initiator;
    HandshakeState responder;
};

// The static keys are fixed (first byte 1 for the initiator, 2 for the responder, the rest zero),
// so a test can rebuild them and work out the expected public keys. Both ends get the same
// prologue, without which the handshake would fail at message 2.
Pair make_pair(ByteView prologue = {}) {
    Key32 a{}, b{};
    a[0] = 1;
    b[0] = 2;
    auto i = HandshakeState::create(kProtocolName, Role::initiator, prologue, {a, std::nullopt});
    auto r = HandshakeState::create(kProtocolName, Role::responder, prologue, {b, std::nullopt});
    // EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns a Pair.
    EXPECT_TRUE(i && r);
    return {std::move(*i), std::move(*r)};
}

TEST(NoiseVector, ReproducesThePublicXxVectorByteForByte) {
    std::ifstream file(QUORALIN_NOISE_VECTOR);
    ASSERT_TRUE(file) << "test vector missing: " << QUORALIN_NOISE_VECTOR;
    auto doc = nlohmann::json::parse(file);
    const auto& v = doc.at("vectors").at(0);
    // Guards the choice of the first entry: if the file led with another protocol, the keys and
    // messages below would not apply.
    ASSERT_EQ(v.at("protocol_name"), std::string(kProtocolName));

    auto initiator = HandshakeState::create(v.at("protocol_name").get<std::string>(), Role::initiator,
                                            hex(v.at("init_prologue")),
                                            {key(v.at("init_static")), key(v.at("init_ephemeral"))});
    auto responder = HandshakeState::create(v.at("protocol_name").get<std::string>(), Role::responder,
                                            hex(v.at("resp_prologue")),
                                            {key(v.at("resp_static")), key(v.at("resp_ephemeral"))});
    ASSERT_TRUE(initiator && responder);

    const auto& messages = v.at("messages");
    ASSERT_EQ(messages.size(), 6u);
    // Empty until the handshake ends; split() fills them at n == 2, before the first transport
    // message at n == 3 uses them.
    std::optional<TransportPair> ti, tr;
    for (std::size_t n = 0; n < messages.size(); ++n) {
        SCOPED_TRACE("message " + std::to_string(n + 1));
        const Bytes payload = hex(messages[n].at("payload"));
        const Bytes expected = hex(messages[n].at("ciphertext"));
        // In this file the turns simply go on through the transport messages: n = 0, 2, 4 come
        // from the initiator and n = 1, 3, 5 from the responder.
        const bool from_initiator = n % 2 == 0;
        Bytes sent, received;
        if (n < 3) {
            auto& writer = from_initiator ? *initiator : *responder;
            auto& reader = from_initiator ? *responder : *initiator;
            auto out = writer.write_message(payload);
            ASSERT_TRUE(out) << out.error().full();
            sent = *out;
            auto in = reader.read_message(sent);
            ASSERT_TRUE(in) << in.error().full();
            received = *in;
            // The file's handshake_hash is h as it stands after message 2; the final hash also
            // covers message 3 (the independent peer of the interop test agrees on that one).
            if (n == 1) {
                EXPECT_EQ(initiator->handshake_hash(), key(v.at("handshake_hash")));
                EXPECT_EQ(responder->handshake_hash(), key(v.at("handshake_hash")));
            }
            if (n == 2) {
                EXPECT_EQ(initiator->handshake_hash(), responder->handshake_hash());
                EXPECT_NE(initiator->handshake_hash(), key(v.at("handshake_hash")));
                auto si = initiator->split();
                auto sr = responder->split();
                ASSERT_TRUE(si && sr);
                ti.emplace(std::move(*si));
                tr.emplace(std::move(*sr));
            }
        } else {
            // Directions cross over: what one end seals with send, the other opens with receive.
            auto& writer = from_initiator ? ti->send : tr->send;
            auto& reader = from_initiator ? tr->receive : ti->receive;
            auto out = writer.encrypt_with_ad({}, payload);
            ASSERT_TRUE(out);
            sent = *out;
            auto in = reader.decrypt_with_ad({}, sent);
            ASSERT_TRUE(in);
            received = *in;
        }
        // Equality with the file is possible only because both ephemeral keys were supplied; with
        // fresh ones the bytes would differ on each run.
        EXPECT_EQ(sent, expected);
        EXPECT_EQ(received, payload);
    }
}

TEST(NoiseHandshake, MessageSizesAndRemoteStatics) {
    auto p = make_pair(text("prologue"));
    auto m1 = p.initiator.write_message({});
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->size(), 32u);  // e
    // The second argument is the largest payload the reader accepts. Here and below it equals the
    // payload's exact size, which shows that the limit itself is still allowed.
    ASSERT_TRUE(p.responder.read_message(*m1, 0));
    auto m2 = p.responder.write_message(Bytes(171, 7));
    ASSERT_TRUE(m2);
    // 267 bytes in all. The sealed static key takes 48 because its 32 bytes carry a 16-byte tag,
    // and the payload has a tag of its own.
    EXPECT_EQ(m2->size(), 32u + 48u + 171u + 16u);  // e, s sealed, payload sealed
    auto payload2 = p.initiator.read_message(*m2, 171);
    ASSERT_TRUE(payload2);
    EXPECT_EQ(*payload2, Bytes(171, 7));
    auto m3 = p.initiator.write_message(Bytes(99, 9));
    ASSERT_TRUE(m3);
    // 163 bytes: the initiator's sealed static key and the sealed payload. No ephemeral key is
    // sent in this message.
    EXPECT_EQ(m3->size(), 48u + 99u + 16u);
    ASSERT_TRUE(p.responder.read_message(*m3, 99));
    EXPECT_TRUE(p.initiator.finished() && p.responder.finished());
    EXPECT_EQ(p.initiator.handshake_hash(), p.responder.handshake_hash());
    Key32 a{}, b{};
    a[0] = 1;
    b[0] = 2;
    // Each end learned the other's static key from the handshake alone: the initiator from message
    // 2, the responder from message 3.
    EXPECT_EQ(p.initiator.remote_static(), public_key_of(b));
    EXPECT_EQ(p.responder.remote_static(), public_key_of(a));
}

TEST(NoiseHandshake, DifferentProloguesDoNotAgree) {
    Key32 a{}, b{};
    a[0] = 1;
    b[0] = 2;
    auto i = HandshakeState::create(kProtocolName, Role::initiator, text("one"), {a, std::nullopt});
    auto r = HandshakeState::create(kProtocolName, Role::responder, text("two"), {b, std::nullopt});
    auto m1 = i->write_message({});
    // Message 1 still passes, since nothing in it is encrypted yet. The differing prologues are
    // mixed into the hash and show only when message 2 has to be authenticated.
    ASSERT_TRUE(r->read_message(*m1));
    auto m2 = r->write_message({});
    auto read = i->read_message(*m2);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "Noise decryption failed");
}

// Each case makes the initiator's read of message 2 fail for a different reason, then checks that
// the state refuses all further use.
TEST(NoiseHandshake, AFailedReadSpendsTheState) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        std::size_t capacity;
        const char* text;
    };
    // The undamaged message has 32 + 48 + 4 + 16 = 100 bytes. Its last byte lies in the payload's
    // tag; cutting to 40 leaves only 8 bytes where the sealed static key needs 48; and the
    // untouched message carries 4 payload bytes against a capacity of 3.
    const std::vector<Case> cases = {
        {"flipped tag bit", [](Bytes& m) { m.back() ^= 1; }, kMaxMessage, "Noise decryption failed"},
        {"cut short", [](Bytes& m) { m.resize(40); }, kMaxMessage, "Noise message too short"},
        {"payload over the buffer", [](Bytes&) {}, 3, "Noise payload larger than the buffer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = make_pair();
        auto m1 = p.initiator.write_message({});
        ASSERT_TRUE(p.responder.read_message(*m1));
        auto m2 = p.responder.write_message(text("four"));
        Bytes damaged = *m2;
        c.damage(damaged);
        auto bad = p.initiator.read_message(damaged, c.capacity);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message(), c.text);
        EXPECT_TRUE(p.initiator.failed());
        // The genuine message no longer helps, and nothing can be written.
        auto again = p.initiator.read_message(*m2);
        // The error text differs from the case's own, so the refusal comes from the spent state
        // and not from the message, which is intact this time.
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message(), "Noise handshake state is no longer usable");
        EXPECT_FALSE(p.initiator.write_message({}));
        EXPECT_FALSE(p.initiator.split());
    }
}

TEST(NoiseHandshake, RefusesOtherProtocolsTurnsAndEarlySplit) {
    EXPECT_FALSE(HandshakeState::create("Noise_XX_25519_AESGCM_SHA256", Role::initiator, {}, {}));
    EXPECT_FALSE(HandshakeState::create("Noise_IK_25519_ChaChaPoly_SHA256", Role::initiator, {}, {}));
    auto p = make_pair();
    EXPECT_FALSE(p.responder.write_message({}));      // the initiator speaks first
    // 32 bytes is the right length for an empty first message, so it is the turn that gets refused
    // and not the size.
    EXPECT_FALSE(p.initiator.read_message(Bytes(32)));
    EXPECT_FALSE(p.initiator.split());
    // A refused out-of-turn call does not spend the state.
    EXPECT_TRUE(p.initiator.write_message({}));
}

TEST(NoiseTransport, NoncesAdvanceAndABadTagLeavesThemAlone) {
    auto p = make_pair();
    auto m1 = p.initiator.write_message({});
    ASSERT_TRUE(p.responder.read_message(*m1));
    auto m2 = p.responder.write_message({});
    ASSERT_TRUE(p.initiator.read_message(*m2));
    auto m3 = p.initiator.write_message({});
    ASSERT_TRUE(p.responder.read_message(*m3));
    auto ti = p.initiator.split();
    auto tr = p.responder.split();
    ASSERT_TRUE(ti && tr);
    EXPECT_FALSE(p.initiator.split());  // only once

    auto c1 = ti->send.encrypt_with_ad({}, text("first"));
    auto c2 = ti->send.encrypt_with_ad({}, text("first"));
    ASSERT_TRUE(c1 && c2);
    // The same text sealed twice under one key differs because the first used nonce 0 and the
    // second nonce 1; the counter then stands at 2.
    EXPECT_NE(*c1, *c2);
    EXPECT_EQ(ti->send.nonce(), 2u);

    Bytes bad = *c1;
    // "first" seals to 5 + 16 = 21 bytes, so byte 0 is ciphertext and not tag; the tag covers it
    // all the same.
    bad[0] ^= 0x80;
    EXPECT_FALSE(tr->receive.decrypt_with_ad({}, bad));
    // The failed attempt must not advance the counter. If it did, the genuine c1, sealed with
    // nonce 0, could no longer be opened on the next line.
    EXPECT_EQ(tr->receive.nonce(), 0u);
    EXPECT_EQ(tr->receive.decrypt_with_ad({}, *c1).value(), text("first"));
    EXPECT_FALSE(tr->receive.decrypt_with_ad({}, *c1));  // replay: wrong nonce now
    // One byte less than the 16-byte tag, so there is not even room for an empty text.
    EXPECT_FALSE(tr->receive.decrypt_with_ad({}, Bytes(15)));

    // The responder's direction has its own key.
    auto back = tr->send.encrypt_with_ad({}, text("back"));
    EXPECT_FALSE(ti->send.decrypt_with_ad({}, *back));
    // The receive cipher counts separately from send: it is still at nonce 0, matching the first
    // message the responder sealed, while ti->send already stands at 2.
    EXPECT_EQ(ti->receive.decrypt_with_ad({}, *back).value(), text("back"));
}

}  // namespace
}  // namespace quoralin::noise

// A device whose session ends (revoked, its leaked refresh token reused, its token run out) loses
// its open WebSocket too: what it sends there is relayed to nobody and the server closes it.
#include <sodium.h>

#include <gtest/gtest.h>

#include <quoralin/records/encoding.hpp>

#include "db.hpp"
#include "quoralin/device_trust/transition.hpp"
#include "routes.hpp"
#include "server_harness.hpp"
#include "wire.hpp"

namespace quoralin::server::test {
namespace {

namespace dt = device_trust;

// The signing identity of one device. The Ed25519 pair is real, as the server checks signatures
// made with it, while `curve` is just 32 random bytes with no secret half: here it only fills a
// field of the records.
struct Keys {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    dt::Key32 ed{}, curve{};
    Keys() {
        crypto_sign_keypair(pk, sk);
        std::copy(pk, pk + 32, ed.begin());
        randombytes_buf(curve.data(), curve.size());
    }
    // The signature covers the encoded bytes, so a record must be complete before it gets here;
    // changing an encoded field afterwards would make the signature fail.
    dt::SignedTransition sign(const dt::TrustTransitionRecord& rec) const {
        dt::SignedTransition t{rec, {}};
        const auto bytes = dt::encode_transition(rec);
        crypto_sign_detached(t.signature.data(), nullptr, bytes.data(), bytes.size(), sk);
        return t;
    }
};

// Fills in what the three kinds of record share. The actor is the device that signs and the
// subject the one the record is about; a genesis names the same device as both. The fields that
// belong to one kind, transcript_hash for an admit and reason for a revoke, are left to the
// caller, who sets them before signing.
dt::TrustTransitionRecord record(dt::TransitionKind kind, const std::string& account, std::uint64_t sequence,
                                 const dt::Hash32& parent, std::uint64_t epoch, const std::string& actor,
                                 const Keys& actor_keys, const std::string& subject, const Keys& subject_keys) {
    dt::TrustTransitionRecord rec;
    rec.kind = kind;
    // The ids must be well-formed hyphenated UUIDs, since the parse result is dereferenced
    // directly.
    rec.account_id = *records::Uuid::parse_hyphenated(account);
    rec.sequence = sequence;
    rec.parent_hash = parent;
    rec.revocation_epoch = epoch;
    rec.actor_device_id = *records::Uuid::parse_hyphenated(actor);
    rec.actor_signing_key = actor_keys.ed;
    rec.subject_device_id = *records::Uuid::parse_hyphenated(subject);
    rec.subject_signing_key = subject_keys.ed;
    rec.subject_olm_key = subject_keys.curve;
    rec.key_version = 1;
    // The random nonce also serves, written as a UUID, as the idempotency key of the genesis and
    // revoke requests.
    randombytes_buf(rec.nonce.data(), rec.nonce.size());
    rec.created_at_ms = static_cast<std::uint64_t>(now_ms());
    return rec;
}

std::string b64url(std::span<const std::uint8_t> bytes) { return records::base64url_encode(bytes); }

// Alice's two devices (the second admitted into her chain as a link would) and Bob, in one
// conversation, each with its WebSocket open.
class ServerSessionEnd : public ::testing::Test {
protected:
    // Bob goes through publish_identity but Alice does not: that call registers a genesis itself,
    // and her chain has to start from one signed with first_keys, so that the fixture can sign the
    // records that follow it.
    void SetUp() override {
        first = h.activate("Alice");
        bob = h.activate("Bob");
        h.publish_identity(bob);
        conversation = h.create_direct(first, bob);

        // The chain starts at sequence 1 with an empty parent hash and epoch 0, and the first
        // device vouches for itself.
        auto genesis = first_keys.sign(record(dt::TransitionKind::Genesis, first.user_id, 1, {}, 0, first.device_id,
                                              first_keys, first.device_id, first_keys));
        nlohmann::json body{{"idempotency_key", records::Uuid(genesis.record.nonce).to_string()},
                            {"transition_body", b64url(dt::encode_transition(genesis.record))},
                            {"transition_signature", b64url(genesis.signature)},
                            {"name", "first"},
                            {"platform", "windows"}};
        auto r = h.call("POST", "/v2/account/trust/genesis", body.dump(), first.access_token);
        ASSERT_EQ(r.status, 200) << r.body;

        // The second device is not activated through the routes. It takes Alice's user id and a
        // new device id, and its chain record, device row and session are written straight to the
        // database.
        second.user_id = first.user_id;
        second.device_id = new_uuid();
        // Sequence 2 names the hash of the signed genesis as its parent, which is what links the
        // two records.
        auto admit_record = record(dt::TransitionKind::Admit, first.user_id, 2, dt::transition_hash(genesis), 0,
                                   first.device_id, first_keys, second.device_id, second_keys);
        randombytes_buf(admit_record.transcript_hash.data(), admit_record.transcript_hash.size());
        // Kept as a member because revoke_second needs its hash, as the parent of the next record
        // and as the expected head.
        admit = first_keys.sign(admit_record);
        {
            // A second connection to the running server's database; the scope ends it before the
            // sockets open.
            Db db(h.dir() / "server.sqlite3");
            // The sequence 2 and epoch 0 written out in the SQL have to match the values inside
            // the encoded record.
            Stmt(db, "INSERT INTO trust_transitions(user_id, sequence, body, signature, head_hash, revocation_epoch) "
                     "VALUES(?, 2, ?, ?, ?, 0)")
                .bind(1, first.user_id)
                .bind_blob(2, dt::encode_transition(admit.record))
                .bind_blob(3, std::vector<std::uint8_t>(admit.signature.begin(), admit.signature.end()))
                .bind_blob(4, [&] {
                    const auto hash = dt::transition_hash(admit);
                    return std::vector<std::uint8_t>(hash.begin(), hash.end());
                }())
                .run();
            Stmt(db, "INSERT INTO devices(device_id, user_id, public_key, name, platform, added_at_ms) "
                     "VALUES(?, ?, ?, 'second', 'windows', ?)")
                .bind(1, second.device_id)
                .bind(2, second.user_id)
                .bind_blob(3, std::vector<std::uint8_t>(second_keys.ed.begin(), second_keys.ed.end()))
                .bind(4, now_ms())
                .run();
            const auto s = issue_session(db, second.device_id, now_ms(), 3600, 3600);
            second.access_token = s.access_token;
            second.refresh_token = s.refresh_token;
        }
        ASSERT_TRUE(ws_second.connect(second.access_token));
        ASSERT_TRUE(ws_bob.connect(bob.access_token));
        // The relay works for the second device before anything ends.
        ASSERT_TRUE(ws_second.send_text(envelope().dump()));
        // Reading the frame also takes it off Bob's socket, so a later read there sees just what
        // the test itself sent.
        const auto got = ws_bob.read_text(3000ms);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(nlohmann::json::parse(*got)["sender_device_id"], second.device_id);
    }

    // Addressed to Bob, with a new call id on each call and no sender. The sender_device_id the
    // tests read in the relayed frame is therefore added by the server.
    nlohmann::json envelope() const {
        return {{"type", "webrtc"},
                {"version", 1},
                {"call_id", new_uuid()},
                {"conversation_id", conversation},
                {"target_device_id", bob.device_id},
                {"payload", {{"kind", "opaque"}, {"ciphertext", "AAAA"}}}};
    }

    // The first device deactivates the second, with a fresh presence challenge, over the routes.
    Reply revoke_second() {
        auto challenge = h.call("POST", "/v2/account/presence-challenge", "{}", first.access_token);
        EXPECT_EQ(challenge.status, 200) << challenge.body;
        // The signature is made over the decoded bytes of the challenge, not over its base64url
        // text.
        const auto message = records::base64url_decode(challenge.json()["message"].get<std::string>());
        EXPECT_TRUE(message.has_value());
        unsigned char presence[crypto_sign_BYTES];
        crypto_sign_detached(presence, nullptr, message->data(), message->size(), first_keys.sk);
        // The third record of the chain. Its parent is the admit, and it raises the revocation
        // epoch from 0 to 1.
        auto rec = record(dt::TransitionKind::Revoke, first.user_id, 3, dt::transition_hash(admit), 1,
                          first.device_id, first_keys, second.device_id, second_keys);
        rec.reason = dt::kReasonSiblingRevoked;
        const auto revoke = first_keys.sign(rec);
        // The expected_ fields describe the chain as it stands before the revocation, sequence 2
        // and epoch 0 with the admit as head, while the record inside carries 3 and 1.
        nlohmann::json body{{"idempotency_key", records::Uuid(rec.nonce).to_string()},
                            {"expected_sequence", 2},
                            {"expected_head_hash", b64url(dt::transition_hash(admit))},
                            {"expected_revocation_epoch", 0},
                            {"transition_body", b64url(dt::encode_transition(rec))},
                            {"transition_signature", b64url(revoke.signature)},
                            {"challenge_id", challenge.json()["challenge_id"]},
                            {"presence_signature", b64url(std::span<const std::uint8_t>(presence, sizeof presence))},
                            {"reason", "deactivate"}};
        return h.call("POST", "/v2/account/devices/" + second.device_id + "/revoke", body.dump(), first.access_token);
    }

    // Sent without an access token: the refresh token in the body is the credential.
    Reply refresh_second(const std::string& token) {
        return h.call("POST", "/v2/sessions/refresh", nlohmann::json{{"refresh_token", token}}.dump());
    }

    // What the second device sends now reaches nobody, and its socket is closed by the server.
    void expect_relay_ended() {
        ws_second.send_text(envelope().dump());  // may already meet the closed socket
        // Silence is the expected result, so this waits out the full 500 ms. The timeout leaves
        // ws_bob unusable, so a test that needs Bob afterwards opens a new socket.
        EXPECT_FALSE(ws_bob.read_text(500ms).has_value()) << "a frame of an ended session was relayed";
        // Reads on until nothing more comes, because closed_by_server turns true only once a read
        // has met the close frame.
        while (ws_second.read_text(3000ms)) {
        }
        EXPECT_TRUE(ws_second.closed_by_server());
    }

    // Declared before the sockets, whose initialisers call its port() and ca(), and so destroyed
    // after them. The long access_ttl_s keeps expiry out of these tests, so that a closed socket
    // points to an ended session.
    Harness h{[] {
        Config c;
        c.access_ttl_s = 3600;
        return c;
    }()};
    Device first, second, bob;
    Keys first_keys, second_keys;
    dt::SignedTransition admit;
    std::string conversation;
    WsClient ws_second{h.port(), h.ca()}, ws_bob{h.port(), h.ca()};
};

TEST_F(ServerSessionEnd, ARevokedDeviceRelaysNothingMoreAndIsCutOff) {
    const auto r = revoke_second();
    ASSERT_EQ(r.status, 200) << r.body;
    // The access token stops working at once, though its lifetime has not run out.
    EXPECT_EQ(h.call("GET", "/v2/conversations", "", second.access_token).status, 401);
    expect_relay_ended();
    EXPECT_FALSE(ws_second.connect(second.access_token));
    // The revoking device and the peer keep their relay (a fresh socket for Bob: a read that
    // timed out leaves the test client's socket unusable).
    WsClient ws_first{h.port(), h.ca()}, ws_bob_again{h.port(), h.ca()};
    ASSERT_TRUE(ws_first.connect(first.access_token));
    ASSERT_TRUE(ws_bob_again.connect(bob.access_token));
    ASSERT_TRUE(ws_first.send_text(envelope().dump()));
    const auto got = ws_bob_again.read_text(3000ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(nlohmann::json::parse(*got)["sender_device_id"], first.device_id);
}

TEST_F(ServerSessionEnd, AReusedRefreshTokenEndsTheOpenSocketButARotationKeepsIt) {
    // The device's own rotation hands its socket on: a call in progress keeps its signalling.
    const auto rotated = refresh_second(second.refresh_token);
    // The new tokens are not copied into `second`, so second.refresh_token stays the old one,
    // which the reuse below depends on.
    ASSERT_EQ(rotated.status, 200) << rotated.body;
    ASSERT_TRUE(ws_second.send_text(envelope().dump()));
    // This read also clears the frame from Bob's socket; left there, it would break the silence
    // that expect_relay_ended checks for.
    EXPECT_TRUE(ws_bob.read_text(3000ms).has_value());

    // The rotated-away refresh token again: every session of the device ends, the socket with it.
    EXPECT_EQ(refresh_second(second.refresh_token).status, 401);
    expect_relay_ended();
}

TEST(ServerSessionExpiry, ASocketClosesWhenItsTokenRunsOut) {
    Config c;
    // Shortens the life of the token that activate hands out. The socket opens while it is still
    // valid, and the 4-second read below outlasts it.
    c.activation_ttl_s = 1;
    Harness h(c);
    const auto dev = h.activate("A");
    WsClient ws{h.port(), h.ca()};
    ASSERT_TRUE(ws.connect(dev.access_token));
    while (ws.read_text(4000ms)) {
    }
    EXPECT_TRUE(ws.closed_by_server());
}

}  // namespace
}  // namespace quoralin::server::test

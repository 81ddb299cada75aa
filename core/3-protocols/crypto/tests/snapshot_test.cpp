/*
 * Checks that encode_crypto_snapshot and decode_crypto_snapshot carry a device's crypto state to
 * JSON text and back, and that damaged or mixed-up text is refused with a set message. Fixture
 * builds a state with live sessions, and edit changes its encoded JSON to break a chosen rule. The
 * account and the sessions are pickled under the key, while ids, public bundle and pins are plain
 * JSON that a test can alter without it. That is why decoding must also compare the bundle with
 * the keys of the unpickled account.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quoralin/crypto/snapshot.hpp"
#include "support.hpp"

namespace quoralin::crypto {
namespace {

using test::new_identity;
using nlohmann::ordered_json;

std::span<const std::uint8_t> snapshot_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A state with two peers, the first holding two sessions, and one pin.
struct Fixture {
    DeviceCryptoState state = new_identity();
    DeviceCryptoState peer1 = new_identity();
    DeviceCryptoState peer2 = new_identity();
    PickleKey key = PickleKey::random();

    Fixture() {
        // peer1 stands in the list twice to get two sessions, so that the order within one peer's
        // list can be checked.
        for (auto* p : {&peer1, &peer1, &peer2}) {
            auto s = olm::Session::outbound(state.account, p->public_bundle.curve25519, p->public_bundle.fallback_key);
            state.sessions[p->device_id].push_back(std::move(*s));
        }
        state.peer_pins.emplace(peer1.device_id, peer1.public_bundle);
    }

    std::string encoded() { return *encode_crypto_snapshot(state, key); }
};

// ordered_json keeps the key order through parse and dump, so a change to one field doesn't move
// the others.
std::string edit(const std::string& text, const std::function<void(ordered_json&)>& change) {
    auto j = ordered_json::parse(text);
    change(j);
    return j.dump();
}

TEST(Snapshot, RoundTripKeepsAccountBundlePinsAndSessionOrder) {
    Fixture f;
    auto text = encode_crypto_snapshot(f.state, f.key);
    ASSERT_TRUE(text) << text.error().full();
    // rfind with position 0 matches at the start or not at all, so this fixes the first fields,
    // their order and the compact spacing.
    EXPECT_EQ(text->rfind("{\"version\":1,\"device_id\":\"" + f.state.device_id.to_string() + "\",\"public_bundle\":{", 0), 0u);
    auto back = decode_crypto_snapshot(*text, f.key);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(back->device_id, f.state.device_id);
    EXPECT_EQ(back->public_bundle, f.state.public_bundle);
    EXPECT_EQ(*back->account.ed25519_key(), f.state.public_bundle.ed25519);
    EXPECT_EQ(back->peer_pins, f.state.peer_pins);
    ASSERT_EQ(back->sessions.size(), 2u);
    for (const auto& [peer, list] : f.state.sessions) {
        ASSERT_EQ(back->sessions[peer].size(), list.size());
        for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(*back->sessions[peer][i].id(), *list[i].id());
    }
    // The restored sessions still work: a peer opens the first one's message.
    auto msg = back->sessions[f.peer2.device_id][0].encrypt(snapshot_bytes("after restart"));
    // The session was made with peer2's keys, so peer2's account can build the receiving side from
    // this message. Decrypting shows that the session's working state came back, not just its id.
    auto in = olm::Session::inbound_from(f.peer2.account, f.state.public_bundle.curve25519, *msg);
    ASSERT_TRUE(in) << in.error().full();
    EXPECT_TRUE(in->decrypt(*msg));
}

TEST(Snapshot, EmptyStateAndSpreadSessionEntries) {
    auto state = new_identity();
    auto key = PickleKey::random();
    auto text = *encode_crypto_snapshot(state, key);
    EXPECT_NE(text.find("\"sessions\":[],\"peer_pins\":[]}"), std::string::npos);
    auto back = decode_crypto_snapshot(text, key);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->sessions.empty());
    EXPECT_TRUE(back->peer_pins.empty());

    // Entries of one peer spread over the array are appended to that peer's list in array order.
    Fixture f;
    const std::string peer1 = f.peer1.device_id.to_string();
    auto spread = edit(f.encoded(), [&](ordered_json& j) {
        // A default ordered_json is null, so the first entry of peer1 fills first and the next one
        // fills second. The entry of peer2 then goes between them.
        ordered_json first, second, other;
        for (auto& e : j["sessions"]) {
            if (e["peer_device_id"] != peer1) other = e;
            else if (first.is_null()) first = e;
            else second = e;
        }
        j["sessions"] = ordered_json::array({first, other, second});
    });
    auto restored = decode_crypto_snapshot(spread, f.key);
    ASSERT_TRUE(restored) << restored.error().full();
    ASSERT_EQ(restored->sessions[f.peer1.device_id].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(*restored->sessions[f.peer1.device_id][i].id(), *f.state.sessions[f.peer1.device_id][i].id());
}

TEST(Snapshot, DecodeFailuresGiveTheirTexts) {
    Fixture f;
    const std::string good = f.encoded();
    auto other = new_identity();
    const PickleKey other_key = PickleKey::random();
    auto other_snapshot = *encode_crypto_snapshot(other, f.key);
    // A session of the same account, pickled under other_key: put in place of sessions[1], it
    // fails while the account still opens with f.key.
    auto foreign_session = [&] {
        auto s = olm::Session::outbound(f.state.account, f.peer1.public_bundle.curve25519, f.peer1.public_bundle.fallback_key);
        return *s->pickle(other_key);
    }();

    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    // Some rows also fix the order of checks. Version 2 comes with a bad signature, yet the
    // version is what gets reported, so it is checked before the bundle. Version 256 is one more
    // than eight bits can hold and fails while decoding, rather than wrapping round to 0.
    const Case cases[] = {
        {"not JSON", "{", "decode encrypted crypto snapshot"},
        {"trailing bytes", good + " x", "decode encrypted crypto snapshot"},
        {"duplicate key", "{\"version\":1," + good.substr(1), "decode encrypted crypto snapshot"},
        {"damaged bytes", good.substr(0, good.size() / 2), "decode encrypted crypto snapshot"},
        {"version 256", edit(good, [](ordered_json& j) { j["version"] = 256; }), "decode encrypted crypto snapshot"},
        {"version 2 with a broken bundle",
         edit(good, [](ordered_json& j) { j["version"] = 2; j["public_bundle"]["signature"] = "x"; }),
         "unsupported crypto snapshot version"},
        {"device id differs from bundle",
         edit(good, [&](ordered_json& j) { j["device_id"] = other.device_id.to_string(); }),
         "device key bundle binding mismatch"},
        {"another device's bundle",
         edit(good, [&](ordered_json& j) {
             // Id and bundle both come from other, so they agree with each other and the signature
             // holds. The account pickle still belongs to f, which the identity comparison has to
             // notice.
             j["device_id"] = other.device_id.to_string();
             j["public_bundle"] = ordered_json::parse(other_snapshot)["public_bundle"];
         }),
         "crypto snapshot public identity mismatch"},
        {"damaged account pickle",
         edit(good, [](ordered_json& j) {
             // Replaces the middle character by one that is sure to differ: 'A' becomes 'B',
             // anything else becomes 'A'.
             auto p = j["account_pickle"].get<std::string>();
             p[p.size() / 2] = p[p.size() / 2] == 'A' ? 'B' : 'A';
             j["account_pickle"] = p;
         }),
         "decrypt Olm account"},
        {"session under another key",
         edit(good, [&](ordered_json& j) { j["sessions"][1]["pickle"] = foreign_session; }), "decrypt Olm session"},
        {"duplicate pin",
         edit(good, [](ordered_json& j) { j["peer_pins"].push_back(j["peer_pins"][0]); }), "duplicate peer key pin"},
        {"pin with bad signature",
         edit(good, [&](ordered_json& j) { j["peer_pins"][0]["signature"] = f.peer2.public_bundle.signature; }),
         "device key bundle signature verification failed"},
    };
    for (const auto& c : cases) {
        auto r = decode_crypto_snapshot(c.text, f.key);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name << ": " << r.error().full();
    }
    // With the wrong key the account pickle is what gets reported, although the sessions are under
    // the same key.
    auto wrong = decode_crypto_snapshot(good, other_key);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "decrypt Olm account");
}

TEST(Snapshot, PaddedOwnBundleFailsTheIdentityComparison) {
    // A bundle signed over padded key texts passes its own check but not the account comparison.
    auto state = new_identity();
    auto key = PickleKey::random();
    auto& b = state.public_bundle;
    b.curve25519 += "=";
    b.ed25519 += "=";
    b.fallback_key += "=";
    // The signature covers the key texts, so it must be made anew over the padded ones; with the
    // old signature the bundle would already fail its own check below.
    auto text = *unsigned_bundle_json({1, b.device_id, b.curve25519, b.ed25519, b.fallback_key});
    b.signature = *state.account.sign(snapshot_bytes(text));
    ASSERT_TRUE(verify_device_key_bundle(b, b.device_id));
    auto r = decode_crypto_snapshot(*encode_crypto_snapshot(state, key), key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "crypto snapshot public identity mismatch");
}

}  // namespace
}  // namespace quoralin::crypto

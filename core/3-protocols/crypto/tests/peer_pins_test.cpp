// Pinning a direct peer's identity from its roster entry, as sending and receiving do, and the
// safety code both sides compute over the pins, on real store files.
#include <gtest/gtest.h>

#include <regex>

#include "fake_service.hpp"
#include "quoralin/crypto/incoming.hpp"
#include "quoralin/crypto/peer_pins.hpp"
#include "quoralin/crypto/publication.hpp"
#include "quoralin/store/conversations.hpp"

namespace quoralin::crypto {
namespace {

using namespace client_core;
using test::Device;
using test::FakeEndpoint;

// Milliseconds, used for queueing and promotion. Outbox rows are claimed at a much later time so
// that they are due.
constexpr std::int64_t kPinsNow = 1'700'000'000'000;

// A roster entry carries keys twice: the delivery bundle used for encryption, always built from
// state here, and an optional signed bundle. Keeping them separate lets a test make the two
// disagree.
DeliveryDevice roster_entry(const DeviceCryptoState& state, std::optional<DeviceKeyBundle> signed_bundle) {
    return {state.device_id, test::bundle_text(state), std::move(signed_bundle)};
}

// A different character of the same alphabet, so the text still parses as a key.
std::string altered(std::string text) {
    // Index 5 is well inside the text. Changing the last character could set its unused trailing
    // bits, and the text would then fail to parse instead of failing verification. "A" becomes "B"
    // and anything else becomes "A", so the result always differs.
    text[5] = text[5] == 'A' ? 'B' : 'A';
    return text;
}

TEST(PeerPins, OnlyABundleSignedForItsOwnDeviceAndDeliveryKeysPins) {
    const auto peer = test::new_identity();
    const auto twin = test::new_identity(peer.device_id);  // same id, other keys
    const auto stranger = test::new_identity();
    auto bad_signature = peer.public_bundle;
    bad_signature.signature = altered(bad_signature.signature);
    auto swapped = peer.public_bundle;
    // Both values stay valid Curve25519 keys, so only the signature can tell that they changed
    // places.
    std::swap(swapped.curve25519, swapped.fallback_key);

    struct Case {
        const char* name;
        DeliveryDevice device;
        const char* error;  // nullptr: pinned
    };
    // The stranger's and the twin's bundles are correctly signed in themselves. The stranger's
    // names another device id, and the twin's has the right id but not the keys delivered beside
    // it, so signature, id and delivered keys each need their own check.
    const Case cases[] = {
        {"sound", roster_entry(peer, peer.public_bundle), nullptr},
        {"absent", roster_entry(peer, std::nullopt), "roster device carries no signed key bundle"},
        {"bad signature", roster_entry(peer, bad_signature), "device key bundle signature verification failed"},
        {"keys swapped", roster_entry(peer, swapped), "device key bundle signature verification failed"},
        {"another device's bundle", roster_entry(peer, stranger.public_bundle), "device key bundle binding mismatch"},
        {"other keys than delivered", roster_entry(peer, twin.public_bundle),
         "signed key bundle differs from the delivery key bundle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bundle = verified_device_bundle(c.device);
        if (!c.error) {
            ASSERT_TRUE(bundle) << bundle.error().full();
            EXPECT_EQ(*bundle, peer.public_bundle);
        } else {
            ASSERT_FALSE(bundle);
            EXPECT_EQ(bundle.error().message(), c.error);
        }
    }
}

TEST(PeerPins, APinIsAddedOnceAndNeverReplaced) {
    auto me = test::new_identity();
    const auto peer = test::new_identity();
    const auto twin = test::new_identity(peer.device_id);
    EXPECT_EQ(pin_peer(me, peer.public_bundle), PinOutcome::added);
    EXPECT_EQ(pin_peer(me, peer.public_bundle), PinOutcome::unchanged);
    // The twin shares the device id but has other keys. The conflict is reported to the caller,
    // and the checks below show that the first bundle stays in place.
    EXPECT_EQ(pin_peer(me, twin.public_bundle), PinOutcome::conflict);
    ASSERT_EQ(me.peer_pins.size(), 1u);
    EXPECT_EQ(me.peer_pins.at(peer.device_id), peer.public_bundle);
}

// Two devices, each with its own store file in one folder, talking through one shared endpoint. As
// both are built from dir, endpoint and their account ids, those must be declared first.
struct DirectPins : ::testing::Test {
    test::TempDir dir;
    FakeEndpoint endpoint;
    Uuid anna_account = Uuid::random_v4();
    Uuid boris_account = Uuid::random_v4();
    Device anna{dir.path(), endpoint, anna_account};
    Device boris{dir.path(), endpoint, boris_account};
    Uuid conversation = Uuid::random_v4();

    // Both stores must know the conversation as a direct one, and each names the other device as
    // its peer. Pinning depends on this record, as the group test shows by replacing it.
    void SetUp() override {
        for (auto* side : {&anna, &boris}) {
            const Uuid peer = side == &anna ? boris.id : anna.id;
            auto s = store::save_conversation(side->client->store,
                                              {conversation, store::ConversationKind::direct, {anna.id, boris.id}, {}},
                                              "Чат", peer);
            ASSERT_TRUE(s) << s.error().full();
        }
    }
    // The roster as the server relays it; `signed_of` gives each device's relayed bundle.
    void serve_roster(const std::function<std::optional<DeviceKeyBundle>(const DeviceCryptoState&)>& signed_of) {
        // Copies of both states as they are now. The handler below serves text made from them, so
        // a test that changes the roster later must install a new handler.
        const auto a = anna.state(), b = boris.state();
        auto body = test::roster_json(conversation, {{anna_account, {&a}}, {boris_account, {&b}}});
        for (auto& account : body["accounts"])
            for (auto& device : account["devices"]) {
                const auto& state = device["device_id"] == a.device_id.to_string() ? a : b;
                // With no bundle returned, the entry simply has no signed bundle. The delivery
                // keys in the entry are untouched in either case.
                if (auto bundle = signed_of(state))
                    device["device_key_bundle"] = nlohmann::ordered_json::parse(*records::write(*bundle));
            }
        endpoint.on("GET /v2/conversations/" + conversation.to_string() + "/delivery-roster",
                    [text = body.dump()](const HttpRequest&) -> Result<HttpResponse> {
                        return HttpResponse{200, text, std::nullopt};
                    });
    }
    // Anna sends one message; Boris opens it from her outbox row.
    void exchange() {
        auto event = Uuid::random_v4();
        ASSERT_TRUE(store::enqueue_pending_plaintext(anna.client->store, event, conversation, "text",
                                                     test::to_bytes("привет"), kPinsNow));
        auto promoted = encrypt_pending_plaintexts(*anna.client, kPinsNow, 32);
        ASSERT_TRUE(promoted) << promoted.error().full();
        ASSERT_EQ(*promoted, 1u);
        auto rows = store::claim_outbox_batch(anna.client->store, kPinsNow + 10'000'000, 8);
        ASSERT_TRUE(rows && rows->size() == 1u);
        auto payload = records::parse<V2OutboxPayload>(test::to_string((*rows)[0].ciphertext));
        ASSERT_TRUE(payload);
        auto envelope = records::base64url_decode(payload->envelopes.at(0).ciphertext);
        ASSERT_TRUE(envelope);
        // Rebuilt by hand as Boris would receive it. The event, conversation and sender ids must
        // be those the envelope was made with, or it won't open.
        store::UndecryptedEvent received;
        received.client_event_id = event;
        received.conversation_id = conversation;
        received.sender_device_id = anna.id;
        received.event_kind = "message.olm.v1";
        received.ciphertext = *envelope;
        // Boris fetches the roster himself and uses it twice: for the sender bundles that
        // decryption needs, and for the peer bundle to pin.
        auto roster = fetch_delivery_roster(*boris.client, conversation);
        ASSERT_TRUE(roster) << roster.error().full();
        auto senders = collect_sender_bundles(roster->devices);
        ASSERT_TRUE(senders);
        auto opened = decrypt_and_store_events(*boris.client, *senders, {received}, store::Durability::synced, nullptr,
                                               direct_peer_pin(*boris.client, conversation, *roster));
        // Two levels can fail: the call as a whole, and the content of each event in its result.
        ASSERT_TRUE(opened) << opened.error().full();
        ASSERT_TRUE(opened->at(0).content) << opened->at(0).content.error().full();
    }
};

TEST_F(DirectPins, TheFirstMessagePinsBothSidesToTheSameSafetyCode) {
    // Before any message there is no pin, and asking for a code is an error, not an empty code.
    EXPECT_EQ(peer_safety_code(*anna.client, boris.id).error().message(), "peer identity is not pinned");
    serve_roster([](const DeviceCryptoState& s) { return s.public_bundle; });
    exchange();

    // Each store must hold the other device's bundle in full. The two codes are then computed from
    // separate store files, so their equality shows that both sides pinned matching keys.
    EXPECT_EQ(anna.state().peer_pins.at(boris.id), boris.state().public_bundle);
    EXPECT_EQ(boris.state().peer_pins.at(anna.id), anna.state().public_bundle);
    auto on_anna = peer_safety_code(*anna.client, boris.id);
    auto on_boris = peer_safety_code(*boris.client, anna.id);
    ASSERT_TRUE(on_anna) << on_anna.error().full();
    ASSERT_TRUE(on_boris) << on_boris.error().full();
    EXPECT_EQ(*on_anna, *on_boris);
    EXPECT_TRUE(std::regex_match(*on_anna, std::regex("^[0-9a-f]{4}( [0-9a-f]{4}){5}$"))) << *on_anna;
}

TEST_F(DirectPins, ATamperedBundleIsNotPinnedAndTheMessageStillGoes) {
    serve_roster([](const DeviceCryptoState& s) {
        auto b = s.public_bundle;
        // The altered signature still parses, so the bundle fails verification. The delivery keys
        // stay as they were, which is why the exchange still works.
        b.signature = altered(b.signature);
        return std::optional<DeviceKeyBundle>(b);
    });
    exchange();
    // The exchange above asserted that the message was opened, so the missing pins are the only
    // effect of the altered signature.
    EXPECT_TRUE(anna.state().peer_pins.empty());
    EXPECT_TRUE(boris.state().peer_pins.empty());
    EXPECT_FALSE(peer_safety_code(*anna.client, boris.id));
}

TEST_F(DirectPins, ALaterDifferentBundleLeavesThePinAsItWas) {
    serve_roster([](const DeviceCryptoState& s) { return s.public_bundle; });
    exchange();
    // Kept from before the roster changes, to compare with the code at the end.
    const auto code = *peer_safety_code(*anna.client, boris.id);
    // The server now relays other keys under Boris's id, consistently signed and delivered.
    const auto impostor = test::new_identity(boris.id);
    // Boris's entry is replaced as a whole, delivery keys included, so it is consistent in itself.
    // Only the pin from the first exchange tells it apart.
    const auto a = anna.state();
    auto body = test::roster_json(conversation, {{anna_account, {&a}}, {boris_account, {&impostor}}});
    body["accounts"][1]["devices"][0]["device_key_bundle"] =
        nlohmann::ordered_json::parse(*records::write(impostor.public_bundle));
    endpoint.on("GET /v2/conversations/" + conversation.to_string() + "/delivery-roster",
                [text = body.dump()](const HttpRequest&) -> Result<HttpResponse> {
                    return HttpResponse{200, text, std::nullopt};
                });
    auto roster = fetch_delivery_roster(*anna.client, conversation);
    ASSERT_TRUE(roster);
    auto sent = encrypt_to_outbox(*roster, *anna.client, "text", test::to_bytes("ещё"), conversation,
                                  Uuid::random_v4(), kPinsNow);
    // The send goes through with the changed roster. What must hold is that the stored pin, and
    // with it the safety code, still come from the first exchange.
    ASSERT_TRUE(sent) << sent.error().full();
    EXPECT_EQ(anna.state().peer_pins.at(boris.id), boris.state().public_bundle);
    EXPECT_EQ(*peer_safety_code(*anna.client, boris.id), code);
}

TEST_F(DirectPins, AGroupPinsNobody) {
    // Saves the same conversation again as a group, in Anna's store only. The two members and the
    // sound bundles are those of the direct case, so the kind of conversation is what prevents the
    // pin.
    ASSERT_TRUE(store::save_conversation(anna.client->store,
                                         {conversation, store::ConversationKind::group, {anna.id, boris.id}, {}},
                                         "Группа", std::nullopt));
    serve_roster([](const DeviceCryptoState& s) { return s.public_bundle; });
    ASSERT_TRUE(store::enqueue_pending_plaintext(anna.client->store, Uuid::random_v4(), conversation, "text",
                                                 test::to_bytes("всем"), kPinsNow));
    // The item must really be promoted, or the empty pin list below would prove nothing.
    ASSERT_EQ(*encrypt_pending_plaintexts(*anna.client, kPinsNow, 32), 1u);
    EXPECT_TRUE(anna.state().peer_pins.empty());
}

}  // namespace
}  // namespace quoralin::crypto

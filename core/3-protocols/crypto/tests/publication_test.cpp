/*
 * Drives ensure_identity_published against a local store in a temporary folder and a fake endpoint
 * that answers the device-key PUT. The tests compare what was sent, what the store holds and the
 * published flag: a success sets the flag to "1" and stops further requests, while a refusal
 * leaves it unset and keeps the identity for the next try. They also cover four callers at once,
 * snapshots replaced in the store between calls, and a safety code asked for with no pin for the
 * peer.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fake_service.hpp"
#include "quoralin/crypto/publication.hpp"
#include "quoralin/crypto/snapshot.hpp"
#include "quoralin/store/account.hpp"

namespace quoralin::crypto {
namespace {

using namespace client_core;

// Member order matters: client is built from dir, device and the address of endpoint, and path
// from device, so those must be declared first. Members are destroyed in reverse order, so
// endpoint also outlives client.
struct Publication : ::testing::Test {
    test::TempDir dir;
    test::FakeEndpoint endpoint;
    Uuid device = Uuid::random_v4();
    CryptoClient client{*store::open_local_store(dir.path() / "store.sqlite3"), device, PickleKey::random(), &endpoint,
                        {}};
    std::string path = "/v1/devices/" + device.to_string() + "/keys";
    int status = 204;
    int puts = 0;

    void SetUp() override {
        // The handler captures this and reads status when a request arrives, so a test can change
        // the next answer by assigning to status.
        endpoint.on("PUT " + path, [this](const HttpRequest&) -> Result<HttpResponse> {
            ++puts;
            return HttpResponse{status, "", std::nullopt};
        });
    }
    std::optional<std::string> flag() { return *store::get_metadata(client.store, kIdentityPublishedKey); }
};

TEST_F(Publication, FirstRunCreatesStoresAndPublishesOnce) {
    auto missing = load_e2ee_account(client);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "E2EE identity is not initialized");
    EXPECT_FALSE(*store::load_crypto_snapshot(client.store));

    ASSERT_TRUE(ensure_identity_published(client));
    EXPECT_EQ(puts, 1);
    EXPECT_EQ(flag(), "1");
    auto state = load_e2ee_account(client);
    ASSERT_TRUE(state);
    auto body = nlohmann::json::parse(endpoint.requests().back().body);
    std::string sent;
    // The bundle travels as a JSON array of byte numbers, not as a string, so it is put back
    // together one byte at a time.
    for (auto b : body["key_bundle"]) sent.push_back(static_cast<char>(b.get<int>()));
    EXPECT_EQ(sent, *public_bundle_json(*state));

    ASSERT_TRUE(ensure_identity_published(client));
    EXPECT_EQ(puts, 1);
}

TEST_F(Publication, OnlyTwoHundredsCountAndFailuresKeepTheIdentity) {
    for (int s : {500, 404, 302, 100}) {
        status = s;
        auto r = ensure_identity_published(client);
        ASSERT_FALSE(r) << s;
        EXPECT_EQ(r.error().message(), "device key publication rejected with HTTP " + std::to_string(s));
        EXPECT_FALSE(flag()) << s;
    }
    const auto snapshot = *store::load_crypto_snapshot(client.store);
    status = 200;
    ASSERT_TRUE(ensure_identity_published(client));
    EXPECT_EQ(*store::load_crypto_snapshot(client.store), snapshot);  // the same identity was sent each time
    auto bodies = endpoint.requests();
    EXPECT_EQ(bodies.front().body, bodies.back().body);
    // Four refusals and one 200 make five PUTs; the refused runs left the flag unset, so the next
    // run sent again.
    EXPECT_EQ(puts, 5);

    endpoint.on("PUT " + path, [](const HttpRequest&) -> Result<HttpResponse> { return fail(test::offline_error()); });
    ASSERT_TRUE(store::set_metadata(client.store, kIdentityPublishedKey, "true"));
    EXPECT_FALSE(ensure_identity_published(client));  // "true" is not "1": it tries again
}

TEST_F(Publication, ConcurrentFirstRunsMakeOneIdentity) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { EXPECT_TRUE(ensure_identity_published(client)); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(puts, 1);
    auto bodies = endpoint.requests();
    ASSERT_EQ(bodies.size(), 1u);
}

TEST_F(Publication, AnotherDevicesIdentityIsRefusedAndANewIdentityIsPublishedAgain) {
    ASSERT_TRUE(ensure_identity_published(client));
    auto other = test::new_identity();
    // Encoding under the client's own pickle key keeps the snapshot readable, so the refusal comes
    // from the device id and not from decryption.
    auto bytes = *encode_crypto_snapshot(other, client.pickle_key);
    auto current = *store::load_crypto_snapshot(client.store);
    ASSERT_TRUE(store::save_crypto_snapshot(client.store, store::SnapshotExpectation::from_loaded(current),
                                            test::to_bytes(bytes)));
    auto r = ensure_identity_published(client);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "stored E2EE identity belongs to another device");
    EXPECT_EQ(puts, 1);

    // A replaced identity of this device is published although the flag says "1".
    auto replacement = test::new_identity(device);
    // The earlier save changed the stored snapshot, so the expectation must be built from a new
    // load and not from current.
    auto now = *store::load_crypto_snapshot(client.store);
    ASSERT_TRUE(store::save_crypto_snapshot(client.store, store::SnapshotExpectation::from_loaded(now),
                                            test::to_bytes(*encode_crypto_snapshot(replacement, client.pickle_key))));
    ASSERT_TRUE(ensure_identity_published(client));
    EXPECT_EQ(puts, 2);
    ASSERT_TRUE(ensure_identity_published(client));
    EXPECT_EQ(puts, 2);
}

TEST_F(Publication, SafetyCodeNeedsAPin) {
    ASSERT_TRUE(ensure_identity_published(client));
    auto r = peer_safety_code(client, Uuid::random_v4());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "peer identity is not pinned");
}

}  // namespace
}  // namespace quoralin::crypto

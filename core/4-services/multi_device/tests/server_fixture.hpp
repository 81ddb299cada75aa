/*
 * Starts a local account server, activates one device on it and brings that device to the point
 * where its trust is bootstrapped, so a test body can go straight to refreshing the chain. The
 * order in SetUp matters: the server supplies the ids, the ids go into the identity and the local
 * account, both are stored, and only then does the bootstrap run over HTTPS against that store. A
 * failed ASSERT in SetUp makes gtest skip the test body.
 */
#pragma once
// A device activated on the real local account server, its trust bootstrapped over HTTPS.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "quoralin/crypto/identity.hpp"
#include "quoralin/crypto/snapshot.hpp"
#include "quoralin/multi_device/bootstrap.hpp"
#include "quoralin/store/account.hpp"
#include "support.hpp"
#include "server_harness.hpp"

namespace quoralin::multi_device::test {

namespace cs = client_core::store;

// A device activated on a fresh server, with its identity and local account stored and its
// trust bootstrapped over HTTPS.
class AgainstServer : public ::testing::Test {
protected:
    explicit AgainstServer(server::Config config = {}) : harness(std::move(config)) {}

    void SetUp() override {
        device = harness.activate("Anna");
        account = *records::Uuid::parse_hyphenated(device.user_id);
        me = *records::Uuid::parse_hyphenated(device.device_id);
        auto created = crypto::create_device_identity(crypto::Uuid(me));
        ASSERT_TRUE(created) << created.error().full();
        state.emplace(std::move(*created));
        // Encoded with the same key that goes into the bootstrap input below; the two must stay
        // the same.
        auto snapshot = crypto::encode_crypto_snapshot(*state, key);
        ASSERT_TRUE(snapshot);
        // The store is new, so the save expects no earlier snapshot.
        ASSERT_TRUE(cs::save_crypto_snapshot(
            db.store(), cs::SnapshotExpectation::none(),
            std::span(reinterpret_cast<const std::uint8_t*>(snapshot->data()), snapshot->size())));
        ASSERT_TRUE(cs::save_local_account(db.store(), cs::LocalAccount{cs::Uuid(account), cs::Uuid(me), "Anna"}));

        TransportLimits limits;
        limits.connect_timeout = std::chrono::milliseconds(3000);
        limits.request_timeout = std::chrono::milliseconds(5000);
        // The HTTPS client is pointed at the harness's own CA file, which the system's trusted
        // roots would not contain.
        limits.ca_file = harness.ca().string();
        auto made = make_https_transport(limits);
        ASSERT_TRUE(made) << made.error().full();
        transport = *made;
        origin = "https://localhost:" + std::to_string(harness.port());

        TrustBootstrapInput input{db.store(), origin, device.access_token, me, key, transport, nullptr};
        auto boot = run_trust_bootstrap(input);
        ASSERT_TRUE(boot) << boot.error().full();
    }

    // Declared first and so destroyed last: the server outlives the transport and the store that
    // the tests use with it.
    server::test::Harness harness;
    server::test::Device device;
    Uuid account{};
    Uuid me{};
    TempStore db;
    const crypto::PickleKey key = crypto::PickleKey::random();
    // Empty until SetUp fills it. Tests use it to sign further transitions as this device.
    std::optional<crypto::DeviceCryptoState> state;
    std::shared_ptr<HttpTransport> transport;
    std::string origin;
};


}  // namespace quoralin::multi_device::test

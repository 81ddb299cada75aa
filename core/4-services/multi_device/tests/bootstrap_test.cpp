/*
 * Runs the trust bootstrap for one device against an in-memory account server and checks what ends
 * up pinned in the device's local store. A Device bundles the store, ids, state key and server:
 * SetUp writes the identity snapshot, save_account adds the local account, and input() hands
 * everything to run_trust_bootstrap. The tests then compare two sides, the checkpoint read back
 * from the store and the chain and request log held by the server. They cover founding a chain,
 * joining one, failing with nothing pinned, and losing the genesis answer.
 */
#include <gtest/gtest.h>

#include "fake_account_server.hpp"
#include "quoralin/crypto/identity.hpp"
#include "quoralin/crypto/snapshot.hpp"
#include "quoralin/multi_device/bootstrap.hpp"
#include "quoralin/multi_device/trust_store.hpp"
#include "quoralin/store/account.hpp"
#include "quoralin/multi_device/trust_names.hpp"

namespace quoralin::multi_device::test {
namespace {

namespace cs = client_core::store;
namespace ts = trust_store;

// A fresh device with a real Olm identity in its store and a fake server for its account.
struct Device {
    TempStore db;
    Uuid account = random_id();
    Uuid me = random_id();
    crypto::PickleKey key = crypto::PickleKey::random();
    // Has to stay below account and me: members are initialised in declaration order, and
    // make_server reads both ids.
    std::shared_ptr<FakeAccountServer> server = make_server(account, me);

    // Encodes the identity with key and ties it to me, the same pair input() passes on, so
    // changing either afterwards breaks the match. No local account is written here; a test that
    // needs one calls save_account().
    void SetUp() {
        auto state = crypto::create_device_identity(crypto::Uuid(me));
        ASSERT_TRUE(state) << state.error().full();
        auto snapshot = crypto::encode_crypto_snapshot(*state, key);
        ASSERT_TRUE(snapshot);
        ASSERT_TRUE(cs::save_crypto_snapshot(db.store(), cs::SnapshotExpectation::none(),
                                             std::span(reinterpret_cast<const std::uint8_t*>(snapshot->data()), snapshot->size())));
    }
    void save_account() {
        ASSERT_TRUE(cs::save_local_account(db.store(), cs::LocalAccount{cs::Uuid(account), cs::Uuid(me), "Anna's laptop"}));
    }
    // The server pointer is shared, so a test can still inspect the chain and requests after the
    // run. The clock is constant, which lets created_at_ms be compared exactly.
    TrustBootstrapInput input() const {
        return {db.store(), FakeAccountServer::kOrigin, FakeAccountServer::kToken, me, key, server, [] { return 1700000000000ull; }};
    }
};

struct Bootstrap : ::testing::Test, Device {
    // Both bases have a SetUp, so this override is what makes gtest run the Device one.
    void SetUp() override { Device::SetUp(); }
};

TEST_F(Bootstrap, FreshDeviceFoundsTheChainAndPinsSequenceOne) {
    save_account();
    auto s = run_trust_bootstrap(input());
    ASSERT_TRUE(s) << s.error().full();
    auto cp = ts::load_trust_checkpoint(db.store());
    ASSERT_TRUE(cp && *cp);
    EXPECT_EQ((*cp)->sequence, 1u);
    EXPECT_EQ((*cp)->account_id, account);
    ASSERT_EQ(server->chain.size(), 1u);
    EXPECT_EQ(server->chain[0].record.actor_device_id, me);
    EXPECT_EQ(server->chain[0].record.created_at_ms, 1700000000000ull);
    EXPECT_EQ(server->names[me], "Anna's laptop");
    // The genesis names the platform this build runs on.
    EXPECT_NE(server->last_genesis_body.find(R"("platform":"linux")"), std::string::npos);
    // refresh (no chain yet), genesis, refresh again
    EXPECT_EQ(server->paths().front(), "GET /v2/account/trust?after_sequence=0");
    EXPECT_EQ(server->paths()[1], "POST /v2/account/trust/genesis");

    const int before = server->requests();
    ASSERT_TRUE(run_trust_bootstrap(input()));
    EXPECT_EQ(server->requests(), before) << "a pinned device fetches nothing";
}

TEST_F(Bootstrap, ExistingChainIsJoinedWithoutGenesis) {
    save_account();
    const TestDevice founder = TestDevice::make();
    TestChain chain;
    chain.account = account;
    chain.genesis(founder);
    // This device joined through a link: admitted with its real identity keys.
    auto snapshot = cs::load_crypto_snapshot(db.store());
    auto state = crypto::decode_crypto_snapshot(
        std::string_view(reinterpret_cast<const char*>((*snapshot)->data()), (*snapshot)->size()), key);
    ASSERT_TRUE(state);
    auto keys = crypto::local_identity_keys(*state);
    ASSERT_TRUE(keys);
    TestDevice self;
    self.id = me;
    self.signing_key = keys->ed25519;
    self.olm_key = keys->curve25519;
    chain.admit(founder, self);
    // Filling the chain directly means no genesis request is involved. The founder's genesis is
    // sequence 1 and this device's admission is 2, the value expected in the checkpoint.
    server->chain = chain.transitions;
    ASSERT_TRUE(run_trust_bootstrap(input()));
    EXPECT_EQ((**ts::load_trust_checkpoint(db.store())).sequence, 2u);
    EXPECT_EQ(server->requests(), 2) << "trust and devices only";
}

TEST_F(Bootstrap, FailuresLeaveNothingPinned) {
    // error must equal the top message, while cause only has to appear somewhere in the full text.
    // A null in either skips that check, so "wrong state key" asserts just the failure and the
    // missing checkpoint.
    struct Case {
        const char* name;
        bool with_account;
        std::function<void(Device&)> bend;
        const char* error;
        const char* cause = nullptr;  // somewhere in the chain below the message
    };
    const Case cases[] = {
        {"no local account", false, [](Device&) {}, "local account is unavailable for trust genesis"},
        {"server offline", true, [](Device& b) { b.server->offline = true; }, "fetch account trust chain"},
        {"genesis refused", true, [](Device& b) { b.server->refuse_genesis = true; }, "account trust chain rejected",
         "create the trust chain"},
        {"wrong state key", true, [](Device& b) { b.key = crypto::PickleKey::random(); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device fresh;
        fresh.SetUp();
        if (c.with_account) fresh.save_account();
        // Runs after the snapshot is saved, so a replaced key no longer matches it, and before
        // input(), which picks up the key and server as they are then.
        c.bend(fresh);
        auto s = run_trust_bootstrap(fresh.input());
        ASSERT_FALSE(s);
        if (c.error) {
            EXPECT_EQ(s.error().message(), std::string(c.error)) << s.error().full();
        }
        if (c.cause) {
            EXPECT_NE(s.error().full().find(c.cause), std::string::npos) << s.error().full();
        }
        // The star unwraps the load result; what must be empty is the optional checkpoint inside
        // it.
        EXPECT_FALSE(*ts::load_trust_checkpoint(fresh.db.store()));
    }
}

TEST_F(Bootstrap, LostGenesisAnswerStillPinsThroughTheSecondRefresh) {
    save_account();
    // The hook runs after the genesis handler, so the server has already stored the transition
    // when its 200 turns into a 502. The second refresh then finds a chain of one and pins
    // sequence 1.
    server->tamper = [](const std::string& p, net::Response& r) {
        if (p == "/v2/account/trust/genesis") r = net::Response{502, {}, "bad gateway"};
    };
    auto s = run_trust_bootstrap(input());
    ASSERT_TRUE(s) << s.error().full();
    EXPECT_EQ((**ts::load_trust_checkpoint(db.store())).sequence, 1u);
}

TEST_F(Bootstrap, NoIdentityFailsBeforeAnyGenesis) {
    TempStore empty;
    ASSERT_TRUE(cs::save_local_account(empty.store(), cs::LocalAccount{cs::Uuid(account), cs::Uuid(me), "x"}));
    // Only the store is swapped; ids, key and server stay those of the fixture. The account is
    // present in the new store, so the missing identity is what stops the run.
    auto in = input();
    in.store = empty.store();
    auto s = run_trust_bootstrap(in);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "local identity is unavailable for trust genesis");
    EXPECT_TRUE(server->chain.empty());
}

}  // namespace
}  // namespace quoralin::multi_device::test

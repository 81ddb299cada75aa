/*
 * Checks how a device fetches its account's trust chain, verifies it, pins the result in its local
 * store and refuses answers that contradict the pin. A test builds signed transitions in a local
 * chain, publishes them to a fake server and refreshes through a session on a temporary store. It
 * then compares the returned roster, the stored checkpoint and the error text with what the chain
 * says. Changes to the local chain stay unseen by the server until they are published, and a
 * tamper hook can alter answers on their way back. The remaining tests cover genesis registration,
 * origin checks, the words for error kinds and the list of verified devices.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_account_server.hpp"
#include "quoralin/multi_device/own_trust.hpp"
#include "quoralin/multi_device/trust_store.hpp"
#include "quoralin/store/account.hpp"
#include "quoralin/multi_device/trust_names.hpp"

#include <sqlite3.h>

namespace quoralin::multi_device::test {
namespace {

namespace ts = trust_store;

// This device (me) and a sibling on an account whose chain lives on the fake server.
struct World {
    TempStore db;
    TestDevice me = TestDevice::make();
    TestDevice sibling = TestDevice::make();
    TestChain chain;
    // Declared last because its initializer reads chain.account and me.id, and members are
    // initialized in declaration order.
    std::shared_ptr<FakeAccountServer> server = make_server(chain.account, me.id);

    // Copies the transitions, so a later admit or revoke on the chain reaches the server only with
    // another publish.
    void publish() { server->chain = chain.transitions; }
    Result<TrustRefreshResult> refresh() { return refresh_trust_chain(session_for(db.store(), me.id, server)); }
    // Genesis is sequence 1 and the admission sequence 2, so tests that start here pin sequence 2
    // on their first refresh.
    void linked() {
        chain.genesis(me);
        chain.admit(me, sibling);
        publish();
    }
    // Rewrites one field of the JSON answer at `path`.
    void bend(const std::string& path, std::function<void(nlohmann::json&)> edit) {
        // Both captures are copies because the hook runs during a later request, after bend has
        // returned. There is one hook at a time: a second bend replaces the first.
        server->tamper = [path, edit](const std::string& p, net::Response& r) {
            // The whole path must match, so bending /v2/account/trust leaves the answers of
            // /v2/account/trust/genesis and /v2/account/devices alone.
            if (p != path) return;
            auto json = nlohmann::json::parse(r.body);
            edit(json);
            r.body = json.dump();
        };
    }
};

// The test framework builds a new fixture for each test, so no store, key or server state carries
// over. World stays a plain struct so that a test can also create further ones itself.
struct Sync : ::testing::Test, World {};

TEST_F(Sync, FirstRefreshStoresTheWholeChain) {
    linked();
    auto result = refresh();
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(result->roster.checkpoint.sequence, 2u);
    ASSERT_EQ(result->devices.size(), 2u);
    EXPECT_EQ(result->devices[0].device_id, me.id);
    EXPECT_TRUE(result->devices[0].current);
    // The first dereference unwraps the Result, the second the optional that is empty while
    // nothing is pinned.
    EXPECT_EQ(**ts::load_trust_checkpoint(db.store()), chain.roster.checkpoint);
    // With no pin the request starts after sequence 0, which asks for the chain from its genesis.
    EXPECT_EQ(server->paths()[0], "GET /v2/account/trust?after_sequence=0");
    EXPECT_EQ(ts::list_account_devices(db.store())->size(), 2u);
}

TEST_F(Sync, TransitionAppendedOnTheServerIsPickedUpNext) {
    linked();
    ASSERT_TRUE(refresh());
    chain.revoke(me, sibling);
    publish();
    auto result = refresh();
    ASSERT_TRUE(result) << result.error().full();
    // The first refresh made two requests, at indexes 0 and 1, so index 2 is the second refresh's
    // chain request. It asks only for what follows the pinned sequence 2.
    EXPECT_EQ(server->paths()[2], "GET /v2/account/trust?after_sequence=2");
    EXPECT_EQ(result->roster.checkpoint.sequence, 3u);
    // A revoked device stays in the returned list with its state changed; it is not dropped.
    EXPECT_EQ(result->devices.back().state, AccountDeviceState::revoked);
    // Replays the stored transitions instead of reading the refresh result, which shows that
    // transition 3 was saved behind the two already there.
    auto replayed = ts::load_verified_trust_chain(db.store());
    ASSERT_TRUE(replayed && *replayed);
    EXPECT_EQ(**replayed, chain.roster);
}

TEST_F(Sync, UnchangedHeadRewritesDevicesOnly) {
    linked();
    ASSERT_TRUE(refresh());
    // A name is not part of the signed chain, so the head stays at sequence 2 while the device
    // list changes.
    server->names[sibling.id] = "Renamed";
    auto result = refresh();
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(**ts::load_trust_checkpoint(db.store()), chain.roster.checkpoint);
    EXPECT_EQ(ts::list_account_devices(db.store())->back().name, "Renamed");
}

TEST_F(Sync, RewrittenChainIsAFork) {
    linked();
    ASSERT_TRUE(refresh());
    // The server replaces transition 2 with another admission of the same sibling.
    TestChain rewritten;
    rewritten.account = chain.account;
    rewritten.transitions = {chain.transitions[0]};
    // Replays the shared genesis so that the roster agrees with the single transition before admit
    // adds a different number 2.
    rewritten.roster = *verify_trust_chain(rewritten.transitions, std::nullopt);
    rewritten.admit(me, sibling);
    server->chain = rewritten.transitions;
    // Both chains end at sequence 2 but with different heads, so equal length alone must not pass
    // for an unchanged chain.
    auto same_length = refresh();
    ASSERT_FALSE(same_length);
    EXPECT_EQ(same_length.error().message(), "trust fork detected");
    EXPECT_EQ(trust_state_for_error(same_length.error()), "fork");

    // The false chain now reaches sequence 3. Being longer than the pin does not help it, since
    // its transition 2 is not the pinned one.
    rewritten.revoke(me, sibling);
    server->chain = rewritten.transitions;
    auto extended = refresh();
    ASSERT_FALSE(extended);
    EXPECT_EQ(extended.error().message(), "trust fork detected at pinned checkpoint");
    EXPECT_EQ(**ts::load_trust_checkpoint(db.store()), chain.roster.checkpoint) << "the pin never moves to a fork";

    // The genesis is genuine, but a head at sequence 1 lies below the pinned 2, which counts as a
    // rollback and not as a fork.
    server->chain = {chain.transitions[0]};
    auto shorter = refresh();
    ASSERT_FALSE(shorter);
    EXPECT_EQ(trust_state_for_error(shorter.error()), "rollback");
}

TEST_F(Sync, RefusedAnswers) {
    struct Case {
        const char* name;
        std::function<void(World&)> bend;
        std::string error;
    };
    // The edits are chosen against the chain from linked(), which ends at sequence 2, so a device
    // list at sequence 3 is one ahead. The body "[]" parses as JSON but is an array, so it fails
    // at decoding.
    const std::vector<Case> cases = {
        {"offline", [](World& s) { s.server->offline = true; }, "fetch account trust chain"},
        {"trust 500", [](World& s) { s.server->tamper = [](auto& p, auto& r) { if (p == "/v2/account/trust") r.status = 500; }; },
         "account trust chain rejected"},
        {"trust not json", [](World& s) { s.server->tamper = [](auto& p, auto& r) { if (p == "/v2/account/trust") r.body = "[]"; }; },
         "decode account trust chain"},
        {"devices 404", [](World& s) { s.server->tamper = [](auto& p, auto& r) { if (p == "/v2/account/devices") r.status = 404; }; },
         "account devices rejected"},
        {"devices of another account",
         [](World& s) { s.bend("/v2/account/devices", [](auto& j) { j["account_id"] = random_id().to_string(); }); },
         "account device response binding mismatch"},
        {"devices for another device",
         [](World& s) { s.bend("/v2/account/devices", [](auto& j) { j["current_device_id"] = random_id().to_string(); }); },
         "account device response binding mismatch"},
        {"device list one ahead",
         [](World& s) { s.bend("/v2/account/devices", [](auto& j) { j["trust"]["sequence"] = 3; }); },
         "server trust checkpoint does not match verified chain"},
        {"trust head of another chain",
         [](World& s) { s.bend("/v2/account/trust", [](auto& j) { j["head_hash"] = records::base64url_encode(Hash32{}); }); },
         "server trust checkpoint does not match verified chain"},
        {"two current",
         [](World& s) { s.bend("/v2/account/devices", [](auto& j) { for (auto& d : j["devices"]) d["current"] = true; }); },
         "device roster has invalid current-device marker"},
        {"none current",
         [](World& s) { s.bend("/v2/account/devices", [](auto& j) { for (auto& d : j["devices"]) d["current"] = false; }); },
         "device roster has invalid current-device marker"},
        {"sibling current", [](World& s) {
             // Copied into a string because the inner edit runs after this lambda has returned.
             // Exactly one device ends up marked current, so a check that only counts markers
             // would accept the answer.
             const auto me = s.me.id.to_string();
             s.bend("/v2/account/devices", [me](auto& j) { for (auto& d : j["devices"]) d["current"] = d["device_id"] != me; });
         },
         "device roster has invalid current-device marker"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each case keeps one case's hook and store out of the next, and lets the
        // last check prove that this very refresh stored nothing.
        World fresh;
        fresh.linked();
        c.bend(fresh);
        auto result = fresh.refresh();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error) << result.error().full();
        // The dereference unwraps the Result, so the check is on the optional inside: loading
        // works and finds no checkpoint.
        EXPECT_FALSE(*ts::load_trust_checkpoint(fresh.db.store())) << "nothing stored";
    }
}

TEST_F(Sync, RevokedCurrentDeviceIsRefused) {
    // The sibling founds the account here, so it can revoke this device. The chain itself is
    // valid; the refusal comes from the device list's current marker.
    chain.genesis(sibling);
    chain.admit(sibling, me);
    chain.revoke(sibling, me);
    publish();
    auto result = refresh();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "device roster has invalid current-device marker");
}

TEST_F(Sync, GapAfterThePinIsNotContiguous) {
    linked();
    ASSERT_TRUE(refresh());
    // The revocation becomes sequence 3 and the third device's admission sequence 4, both beyond
    // the pinned 2.
    chain.revoke(me, sibling);
    const TestDevice third = TestDevice::make();
    chain.admit(me, third);
    publish();
    // Asks the fake server directly for what follows sequence 3, which yields transition 4 alone.
    // This must happen before the bend below, which needs the result.
    const auto second = nlohmann::json::parse(server->send(with_bearer_token(
        [] { net::Request r; r.url = std::string(FakeAccountServer::kOrigin) + "/v2/account/trust?after_sequence=3"; return r; }(),
        session_for(db.store(), me.id, server)))->body)["transitions"];
    // The refresh asks for what follows 2 but receives only 4, so transition 3 is missing between
    // the pin and the answer.
    bend("/v2/account/trust", [second](auto& j) { j["transitions"] = second; });
    auto result = refresh();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "incremental trust response is not contiguous");
}

TEST_F(Sync, MissingSnapshotIsRebuiltFromTheStoredChain) {
    linked();
    ASSERT_TRUE(refresh());
    // An empty object is valid JSON but holds no roster, so the snapshot is present and
    // unreadable, which differs from absent.
    ASSERT_TRUE(client_core::store::set_metadata(db.store(), "verified_roster_snapshot", "{}"));
    // A broken snapshot is an error, never silently replaced...
    auto broken = refresh();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "decode verified roster snapshot");
    // ...while a missing one is rebuilt from the chain and committed.
    TempStore other;
    auto session = session_for(other.store(), me.id, server);
    ASSERT_TRUE(refresh_trust_chain(session));
    sqlite3* raw = nullptr;
    // A second connection to the same database file, used to change a column directly. It is
    // closed before the session refreshes again.
    ASSERT_EQ(sqlite3_open(other.store().path().c_str(), &raw), SQLITE_OK);
    // Clearing the hash makes the snapshot count as missing, while the stored transitions stay and
    // can be replayed up to sequence 2.
    ASSERT_EQ(sqlite3_exec(raw, "UPDATE local_trust_checkpoint SET roster_snapshot_hash = NULL", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    chain.revoke(me, sibling);
    publish();
    auto result = refresh_trust_chain(session);
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(result->roster.checkpoint.sequence, 3u);
    // Finding a roster for the checkpoint at sequence 3 shows that the rebuilt snapshot was
    // extended and written back.
    EXPECT_TRUE(*ts::load_verified_roster(other.store(), chain.roster.checkpoint));
}

TEST_F(Sync, GenesisRegistration) {
    chain.genesis(me);
    // A reference into chain.transitions, so the chain must not grow while this is in use.
    const auto& genesis = chain.transitions[0];
    auto session = session_for(db.store(), me.id, server);
    ASSERT_TRUE(create_trust_genesis(session, genesis, "Laptop", "windows"));
    // Nothing was published in this test, so the one transition on the server came from the
    // registration itself.
    EXPECT_EQ(server->chain.size(), 1u);

    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> edit;
    };
    // Each edit spoils one field of an otherwise correct answer, so every compared field is shown
    // to matter by itself.
    const Case cases[] = {
        {"sequence 2", [](auto& j) { j["trust"]["sequence"] = 2; }},
        {"epoch 1", [](auto& j) { j["trust"]["revocation_epoch"] = 1; }},
        {"other account", [](auto& j) { j["account_id"] = random_id().to_string(); }},
        {"other head", [](auto& j) { j["trust"]["head_hash"] = records::base64url_encode(Hash32{1}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bend("/v2/account/trust/genesis", c.edit);
        auto s = create_trust_genesis(session, genesis, "Laptop", "windows");
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), "account trust genesis response mismatch");
    }
    // Removes the last edit so that the refusals below cannot stem from an altered answer.
    server->tamper = nullptr;
    const TestDevice other = TestDevice::make();
    TestChain foreign;
    foreign.genesis(other);
    auto unbound = create_trust_genesis(session, foreign.transitions[0], "x", "y");
    EXPECT_EQ(unbound.error().message(), "genesis is not bound to the current device");
    auto bent = genesis;
    // Flips one bit in a copy; the original genesis stays valid for the last call.
    bent.signature[0] ^= 1;
    EXPECT_EQ(create_trust_genesis(session, bent, "x", "y").error().message(), "invalid local genesis signature");
    server->tamper = [](auto&, auto& r) { r.status = 409; };
    EXPECT_EQ(create_trust_genesis(session, genesis, "x", "y").error().message(), "account trust genesis rejected");
}

TEST_F(Sync, NonCanonicalOriginMakesNoRequest) {
    // The trailing slash alone makes the origin non-canonical, and create fails before any session
    // exists to send with.
    auto s = MultiDeviceSession::create(db.store(), "https://accounts.example/", FakeAccountServer::kToken, me.id, server);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "multi-device server origin must be canonical HTTPS");
    EXPECT_EQ(server->requests(), 0);
}

// The word comes from the kind, whatever the text says or whatever context wraps it.
TEST(TrustState, ErrorWords) {
    EXPECT_EQ(trust_state_for_error(Error(ErrorKind::trust_fork, "trust fork detected at pinned checkpoint")), "fork");
    EXPECT_EQ(trust_state_for_error(Error(ErrorKind::trust_fork, "Trust FORK").context("refresh")), "fork");
    EXPECT_EQ(trust_state_for_error(Error(ErrorKind::trust_rollback, "trust rollback detected")), "rollback");
    EXPECT_EQ(trust_state_for_error(Error(ErrorKind::offline, "fetch account trust chain")), "offline");
    // Built from text alone, without a fork kind, so it falls back to "offline" although the text
    // names a fork.
    EXPECT_EQ(trust_state_for_error(Error("trust fork detected")), "offline");
}

TEST_F(Sync, OwnAccountTrustServesVerifiedActiveDevices) {
    linked();
    // The callback creates a session on demand and captures the fixture by reference, so the
    // fixture must outlive this object.
    auto own = make_own_account_trust(db.store(), chain.account, [&] {
        return MultiDeviceSession::create(db.store(), FakeAccountServer::kOrigin, FakeAccountServer::kToken, me.id, server);
    });
    auto none = own.verified_devices();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty()) << "nothing pinned, nothing trusted";
    ASSERT_TRUE(own.refresh());
    auto devices = own.verified_devices();
    ASSERT_TRUE(devices) << devices.error().full();
    ASSERT_EQ(devices->size(), 2u);
    for (const auto& d : *devices) {
        // Picks the expected keys by device id, so the check does not depend on the order of the
        // list.
        const auto& expected = d.device_id == me.id ? me : sibling;
        EXPECT_EQ(d.bundle.ed25519, expected.signing_key);
        EXPECT_EQ(d.bundle.curve25519, expected.olm_key);
    }
    chain.revoke(me, sibling);
    publish();
    ASSERT_TRUE(own.refresh());
    // The revoked sibling disappears here, unlike in a refresh result, which still lists it as
    // revoked.
    EXPECT_EQ(own.verified_devices()->size(), 1u);
}

}  // namespace
}  // namespace quoralin::multi_device::test

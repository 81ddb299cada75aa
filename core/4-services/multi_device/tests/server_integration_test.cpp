// The bootstrap and the refresh against the real local account server over HTTPS.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>

#include "quoralin/crypto/identity.hpp"
#include "quoralin/crypto/snapshot.hpp"
#include "quoralin/multi_device/bootstrap.hpp"
#include "quoralin/multi_device/link_flows.hpp"
#include "quoralin/multi_device/trust_store.hpp"
#include "quoralin/multi_device/trust_sync.hpp"
#include "quoralin/store/account.hpp"
#include "server_fixture.hpp"

namespace quoralin::multi_device::test {
namespace {

namespace cs = client_core::store;
namespace ts = trust_store;

// A properly signed chain that contradicts the pinned one must be reported as a fork, and the pin
// must stay where it was.
TEST_F(AgainstServer, BootstrapFoundsTheChainAndAForkIsNamed) {
    auto pin = ts::load_trust_checkpoint(db.store());
    // Two layers are checked: the load succeeded, and a checkpoint was actually stored.
    ASSERT_TRUE(pin && *pin);
    EXPECT_EQ((*pin)->sequence, 1u);
    EXPECT_EQ((*pin)->account_id, account);

    auto session = MultiDeviceSession::create(db.store(), origin, device.access_token, me, transport);
    ASSERT_TRUE(session);
    auto again = refresh_trust_chain(*session);
    ASSERT_TRUE(again) << again.error().full();
    ASSERT_EQ(again->devices.size(), 1u);
    EXPECT_TRUE(again->devices[0].current);
    EXPECT_EQ(again->devices[0].name, "Anna");
    // The genesis names the platform this build runs on.
    EXPECT_EQ(again->devices[0].platform, device_platform());
    // This literal ties the test to a Linux build; on another platform the line above could hold
    // while this one fails.
    EXPECT_EQ(again->devices[0].platform, "linux");

    // The server's chain is rewritten behind the client's back: another genesis of the same device.
    auto keys = crypto::local_identity_keys(*state);
    ASSERT_TRUE(keys);
    DeliveryKeyBundle local{me, keys->ed25519, keys->curve25519, {}};
    // Same account, device and signing key, but another creation time and a fresh nonce. The
    // signature is therefore valid and only the content differs from the pinned genesis, so the
    // refresh has to fail because of the fork and not because of a bad signature.
    auto other = build_local_genesis(account, local, 5, [&](device_trust::ByteView m) {
        return crypto::sign_with_device_key(*state, m);
    });
    ASSERT_TRUE(other);
    const auto body = device_trust::encode_transition(other->record);
    const auto hash = device_trust::transition_hash(*other);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((harness.dir() / "server.sqlite3").c_str(), &raw), SQLITE_OK);
    // The running server uses the same database file, so the statement waits up to 5000 ms for a
    // lock instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(raw, 5000);
    sqlite3_stmt* st = nullptr;
    // Body, signature and head hash are replaced together so that the row stays consistent in
    // itself.
    ASSERT_EQ(sqlite3_prepare_v2(raw, "UPDATE trust_transitions SET body = ?1, signature = ?2, head_hash = ?3 "
                                      "WHERE user_id = ?4 AND sequence = 1", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_blob(st, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 2, other->signature.data(), 64, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 3, hash.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, device.user_id.c_str(), -1, SQLITE_TRANSIENT);
    // An UPDATE that matches no row also ends in SQLITE_DONE. In that case the chain would be
    // unchanged and the fork assertion below would fail.
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(raw);

    auto forked = refresh_trust_chain(*session);
    ASSERT_FALSE(forked);
    EXPECT_EQ(trust_state_for_error(forked.error()), "fork") << forked.error().full();
    // The refused refresh must leave the stored checkpoint exactly as it was loaded at the start.
    EXPECT_EQ(**ts::load_trust_checkpoint(db.store()), **pin);
}

// The pin must move from sequence 1 to 2 when the server's chain has grown by one valid step. The
// new step is built and signed here with the client's own builder, written into the server's
// database, and then fetched through the normal refresh.
TEST_F(AgainstServer, ATransitionAppendedOnTheServerIsPickedUpByTheNextRefresh) {
    auto session = MultiDeviceSession::create(db.store(), origin, device.access_token, me, transport);
    ASSERT_TRUE(session);
    // The first refresh also supplies the verified roster that the ADMIT below is built on.
    auto first = refresh_trust_chain(*session);
    ASSERT_TRUE(first) << first.error().full();
    ASSERT_EQ(first->roster.checkpoint.sequence, 1u);

    // A second device of the same account, admitted by this one with a real signed ADMIT.
    const std::string laptop_text = server::test::new_uuid();
    const Uuid laptop = *records::Uuid::parse_hyphenated(laptop_text);
    auto laptop_state = crypto::create_device_identity(crypto::Uuid(laptop));
    ASSERT_TRUE(laptop_state) << laptop_state.error().full();
    auto laptop_keys = crypto::local_identity_keys(*laptop_state);
    ASSERT_TRUE(laptop_keys);
    DeliveryKeyBundle target{laptop, laptop_keys->ed25519, laptop_keys->curve25519, {}};
    Hash32 transcript{};
    // The transcript hash is a fixed filler; the test only needs some non-zero value to put into
    // the transition.
    transcript.fill(0x5a);
    const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count());
    // The actor is this device, so the signature has to come from its own state and not from the
    // laptop's.
    auto admit = build_admit_transition(first->roster, me, target, transcript, now, [&](device_trust::ByteView m) {
        return crypto::sign_with_device_key(*state, m);
    });
    ASSERT_TRUE(admit) << admit.error().full();
    ASSERT_EQ(admit->record.sequence, 2u);
    const auto body = device_trust::encode_transition(admit->record);
    const auto hash = device_trust::transition_hash(*admit);

    // The server has no admission endpoint yet: the device row and the chain row go straight in.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((harness.dir() / "server.sqlite3").c_str(), &raw), SQLITE_OK);
    sqlite3_busy_timeout(raw, 5000);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "INSERT INTO devices(device_id, user_id, public_key, name, platform, added_at_ms) "
                                      "VALUES(?1, ?2, ?3, 'Anna laptop', 'linux', ?4)", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_text(st, 1, laptop_text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, device.user_id.c_str(), -1, SQLITE_TRANSIENT);
    // The same Ed25519 key goes into the device row and into the ADMIT's target bundle, so the two
    // agree on who the laptop is.
    sqlite3_bind_blob(st, 3, laptop_keys->ed25519.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 4, static_cast<sqlite3_int64>(now));
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(raw);
    // The handle is reused for the next statement, so the first one has to be finalized before st
    // is overwritten.
    sqlite3_finalize(st);
    // The sequence is written as the literal 2, which the assertion on admit->record.sequence
    // above has already confirmed.
    ASSERT_EQ(sqlite3_prepare_v2(raw, "INSERT INTO trust_transitions(user_id, sequence, body, signature, head_hash, "
                                      "revocation_epoch) VALUES(?1, 2, ?2, ?3, ?4, ?5)", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_text(st, 1, device.user_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 3, admit->signature.data(), 64, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 4, hash.data(), 32, SQLITE_TRANSIENT);
    // Taken from the signed record so that the column matches the body.
    sqlite3_bind_int64(st, 5, static_cast<sqlite3_int64>(admit->record.revocation_epoch));
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(raw);
    sqlite3_finalize(st);
    sqlite3_close(raw);

    // The session is the one from before the insert, so the client starts from its pin at sequence
    // 1 and has to pick up only the new step.
    auto next = refresh_trust_chain(*session);
    ASSERT_TRUE(next) << next.error().full();
    auto added = next->roster.devices.find(laptop);
    ASSERT_NE(added, next->roster.devices.end());
    EXPECT_EQ(added->second.state, AccountDeviceState::active);
    EXPECT_EQ(added->second.signing_key, laptop_keys->ed25519);
    EXPECT_EQ(next->roster.checkpoint.sequence, 2u);
    ASSERT_EQ(next->devices.size(), 2u);
    // The current device is listed first, followed by the laptop.
    EXPECT_TRUE(next->devices[0].current);
    EXPECT_EQ(next->devices[0].device_id, me);
    EXPECT_EQ(next->devices[1].device_id, laptop);
    EXPECT_EQ(next->devices[1].name, "Anna laptop");

    auto pin = ts::load_trust_checkpoint(db.store());
    ASSERT_TRUE(pin && *pin);
    EXPECT_EQ((*pin)->sequence, 2u);
    // The test computed this hash itself from the signed ADMIT, so equality shows that the pin
    // covers exactly that transition.
    EXPECT_EQ((*pin)->head_hash, hash);
    EXPECT_EQ((*pin)->account_id, account);
}

}  // namespace
}  // namespace quoralin::multi_device::test

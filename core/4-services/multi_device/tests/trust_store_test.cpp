/*
 * Tests how verified trust state is written to and read from the client's database. The same state
 * is held in several forms that must agree: the transitions, the pinned checkpoint, a roster
 * snapshot with its hash in the checkpoint row, and the device list. The tests store a chain built
 * by Linked, then change one form through the store or through plain SQL and see which load or
 * write refuses. From Pinned onward the tests start with a stored chain and check that later
 * writes go through only if the pin is still the one they started from.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <latch>
#include <thread>

#include "quoralin/multi_device/trust_store.hpp"
#include "quoralin/store/account.hpp"
#include "quoralin/multi_device/trust_names.hpp"
#include "support.hpp"

namespace quoralin::multi_device::test {
namespace {

namespace ts = trust_store;
namespace cs = client_core::store;

// Opens a second connection to the store's file, so a test can change rows in ways the store's own
// functions would not. The ASSERTs return only from this helper; the calling test records the
// failure and runs on.
void exec_sql(const cs::ClientStore& store, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store.path().c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    // The text is copied and the connection closed before the assertion, so a failing statement
    // leaks neither.
    const std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

// Two devices linked: a is current.
struct Linked {
    TestDevice a = TestDevice::make();
    TestDevice b = TestDevice::make();
    TestChain chain;
    // Leaves the chain at sequence 2: the genesis of a, then the admission of b.
    Linked() {
        chain.genesis(a);
        chain.admit(a, b);
    }
    // Agrees with the roster right after construction. A test that revokes a device has to supply
    // its own list.
    std::vector<AccountDevice> devices() const {
        return {listed(a, AccountDeviceState::active, true), listed(b, AccountDeviceState::active, false)};
    }
};

// Nothing stored is not an error: each load succeeds and yields an empty optional or an empty
// list.
TEST(TrustStore, FreshDatabaseHasNothing) {
    TempStore db;
    auto cp = ts::load_trust_checkpoint(db.store());
    ASSERT_TRUE(cp) << cp.error().full();
    EXPECT_FALSE(*cp);
    auto chain = ts::load_verified_trust_chain(db.store());
    ASSERT_TRUE(chain);
    EXPECT_FALSE(*chain);
    // Even with a checkpoint to compare against, a missing pin counts as absent and not as
    // changed.
    auto roster = ts::load_verified_roster(db.store(), TrustCheckpoint{});
    ASSERT_TRUE(roster);
    EXPECT_FALSE(*roster);
    auto devices = ts::list_account_devices(db.store());
    ASSERT_TRUE(devices);
    EXPECT_TRUE(devices->empty());
}

// Reads the state back in each of its forms, and both ways to a roster, replaying the transitions
// and decoding the snapshot, must give the one that was stored.
TEST(TrustStore, ReplaceStoresChainPinSnapshotAndDevices) {
    TempStore db;
    Linked l;
    auto devices = l.devices();
    // Both texts are longer than what is kept: 100 characters come back as 80, and 50 as 40.
    devices[1].name = std::string(100, 'n');
    devices[1].platform = std::string(50, 'p');
    ASSERT_TRUE(ts::replace_trust_state(db.store(), l.chain.roster, devices, l.chain.transitions));

    auto cp = ts::load_trust_checkpoint(db.store());
    ASSERT_TRUE(cp && *cp);
    EXPECT_EQ(**cp, l.chain.roster.checkpoint);
    EXPECT_EQ(cp->value().sequence, 2u);
    auto replayed = ts::load_verified_trust_chain(db.store());
    ASSERT_TRUE(replayed && *replayed) << (replayed ? "" : replayed.error().full());
    EXPECT_EQ(**replayed, l.chain.roster);
    auto snap = ts::load_verified_roster(db.store(), **cp);
    ASSERT_TRUE(snap && *snap);
    EXPECT_EQ(**snap, l.chain.roster);

    auto stored = ts::list_account_devices(db.store());
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ((*stored)[0].device_id, l.a.id);
    EXPECT_EQ((*stored)[1].name, std::string(80, 'n'));
    EXPECT_EQ((*stored)[1].platform, std::string(40, 'p'));
}

// Separates three outcomes: a roster, a successful load with nothing in it, and an error. A
// missing snapshot or commitment is only an absence, while a wrong pin or unreadable text is an
// error.
TEST(TrustStore, LoadVerifiedRosterChecksPinAndCommitment) {
    Linked l;
    auto expected = l.chain.roster.checkpoint;
    struct Case {
        const char* name;
        // May change the stored rows, or the checkpoint that the caller claims to hold.
        std::function<void(const cs::ClientStore&, TrustCheckpoint&)> bend;
        std::optional<std::string> error;  // none: loads
        bool present = true;
    };
    // The pin case asks for sequence 1 while 2 is stored. The last case puts spaces around the
    // stored JSON and still loads, so the commitment cannot cover the raw text of the row.
    const std::vector<Case> cases = {
        {"intact", [](auto&, auto&) {}, std::nullopt},
        {"pin moved by one", [](auto&, TrustCheckpoint& e) { e.sequence -= 1; },
         "stored trust checkpoint changed while loading roster"},
        {"no commitment", [](auto& s, auto&) { exec_sql(s, "UPDATE local_trust_checkpoint SET roster_snapshot_hash = NULL"); },
         std::nullopt, false},
        {"no snapshot row", [](auto& s, auto&) { exec_sql(s, "DELETE FROM client_metadata WHERE key = 'verified_roster_snapshot'"); },
         std::nullopt, false},
        {"snapshot not JSON", [](auto& s, auto&) { exec_sql(s, "UPDATE client_metadata SET value = '{' WHERE key = 'verified_roster_snapshot'"); },
         "decode verified roster snapshot"},
        {"whitespace added", [](auto& s, auto&) { exec_sql(s, "UPDATE client_metadata SET value = ' ' || value || ' ' WHERE key = 'verified_roster_snapshot'"); },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempStore db;
        ASSERT_TRUE(ts::replace_trust_state(db.store(), l.chain.roster, l.devices(), l.chain.transitions));
        // A copy for each case, so that a changed pin does not carry over into the next one.
        auto e = expected;
        c.bend(db.store(), e);
        auto roster = ts::load_verified_roster(db.store(), e);
        if (c.error) {
            ASSERT_FALSE(roster);
            EXPECT_EQ(roster.error().message(), *c.error);
        } else {
            ASSERT_TRUE(roster) << roster.error().full();
            EXPECT_EQ(roster->has_value(), c.present);
        }
    }
}

// The snapshot here is well-formed and only its content is wrong, so it passes decoding and must
// be caught by the hash kept in the checkpoint row.
TEST(TrustStore, TamperedSnapshotKeyBreaksCommitment) {
    TempStore db;
    Linked l;
    ASSERT_TRUE(ts::replace_trust_state(db.store(), l.chain.roster, l.devices(), l.chain.transitions));
    auto bent = l.chain.roster;
    // One flipped bit in one key is enough to change the hash.
    bent.devices.at(l.b.id).signing_key[0] ^= 1;
    auto text = encode_roster_snapshot(bent);
    ASSERT_TRUE(text);
    ASSERT_TRUE(cs::set_metadata(db.store(), "verified_roster_snapshot", text->text));
    auto roster = ts::load_verified_roster(db.store(), l.chain.roster.checkpoint);
    ASSERT_FALSE(roster);
    EXPECT_EQ(roster.error().message(), "verified roster snapshot does not match pinned checkpoint commitment");
}

TEST(TrustStore, StoredRowsAreDecodedStrictly) {
    Linked l;
    // Refers into the chain's vector, so the chain must not grow while t is in use.
    const auto& t = l.chain.transitions[0];
    auto bytes = device_trust::encode_transition(t.record);
    cs::Bytes sig(t.signature.begin(), t.signature.end());
    auto good = ts::decode_stored_transition({bytes, sig});
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, t);
    // One byte short, 63 instead of 64.
    auto short_sig = ts::decode_stored_transition({bytes, cs::Bytes(sig.begin(), sig.end() - 1)});
    ASSERT_FALSE(short_sig);
    EXPECT_EQ(short_sig.error().message(), "invalid stored signature length");
    // A trailing byte must be refused even though the record before it is complete.
    bytes.push_back(0);
    auto long_body = ts::decode_stored_transition({bytes, sig});
    ASSERT_FALSE(long_body);
    EXPECT_EQ(long_body.error().message(), "decode stored trust transition");

    cs::AccountDeviceRow row{l.a.id.to_string(), "n", "p", "pending_key_setup", 5, std::nullopt, true};
    auto d = ts::read_account_device_row(row);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->state, AccountDeviceState::incomplete);
    // State names are matched exactly, so a capital letter makes the row invalid.
    row.state = "Active";
    auto bad = ts::read_account_device_row(row);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid roster state");
}

// The stored state may not claim more than the chain proves. An active device may be stored as
// blocked but not as incomplete, a revoked one cannot be stored as active, and a device unknown to
// the chain may be listed only while it is not active.
TEST(TrustStore, DeviceGuard) {
    struct Case {
        const char* name;
        AccountDeviceState roster_state;  // Incomplete here means: not in the roster
        AccountDeviceState stored;
        bool ok;
    };
    const Case cases[] = {
        {"active stored blocked", AccountDeviceState::active, AccountDeviceState::security_blocked, true},
        {"active stored incomplete", AccountDeviceState::active, AccountDeviceState::incomplete, false},
        {"revoked stored revoked", AccountDeviceState::revoked, AccountDeviceState::revoked, true},
        {"revoked stored active", AccountDeviceState::revoked, AccountDeviceState::active, false},
        {"absent stored incomplete", AccountDeviceState::incomplete, AccountDeviceState::incomplete, true},
        {"absent stored active", AccountDeviceState::incomplete, AccountDeviceState::active, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempStore db;
        Linked l;
        const TestDevice c3 = TestDevice::make();
        std::vector<AccountDevice> devices{listed(l.a, AccountDeviceState::active, true)};
        // Done before the write, so the roster given to the store already has b as revoked.
        if (c.roster_state == AccountDeviceState::revoked) l.chain.revoke(l.a, l.b);
        // For a device outside the roster, b is listed normally and a third device that was never
        // admitted takes the state under test.
        if (c.roster_state == AccountDeviceState::incomplete) {
            devices.push_back(listed(l.b, AccountDeviceState::active, false));
            devices.push_back(listed(c3, c.stored, false));
        } else {
            devices.push_back(listed(l.b, c.stored, false));
        }
        auto s = ts::replace_trust_state(db.store(), l.chain.roster, devices, l.chain.transitions);
        EXPECT_EQ(bool(s), c.ok) << (s ? "" : s.error().full());
        if (!s) {
            // The pin is read back to show that the refusal left no partial write behind.
            auto cp = ts::load_trust_checkpoint(db.store());
            ASSERT_TRUE(cp);
            EXPECT_FALSE(*cp) << "a refused write leaves nothing";
        }
    }
}

// The current device comes first whatever its state, here the revoked b. Then follow active,
// incomplete and blocked devices, and within a state the newest is first: y, added at 9, stands
// before x, added at 2. State outranks age, since c has the latest time, 50, and still comes last.
TEST(TrustStore, DisplayOrder) {
    TempStore db;
    TestDevice me = TestDevice::make(), b = TestDevice::make(), c = TestDevice::make(), x = TestDevice::make(),
               y = TestDevice::make();
    TestChain chain;
    chain.genesis(me);
    chain.admit(me, b);
    // Device b has to be revoked before c is admitted, because only two devices may be active at
    // once.
    chain.revoke(me, b);
    chain.admit(me, c);
    // The input is deliberately out of order, and x and y are not on the chain, so incomplete is a
    // state the store accepts for them.
    const std::vector<AccountDevice> devices = {
        listed(c, AccountDeviceState::security_blocked, false, 50), listed(x, AccountDeviceState::incomplete, false, 2),
        listed(me, AccountDeviceState::active, false, 1),         listed(y, AccountDeviceState::incomplete, false, 9),
        listed(b, AccountDeviceState::revoked, true, 3),
    };
    ASSERT_TRUE(ts::replace_trust_state(db.store(), chain.roster, devices, chain.transitions));
    auto stored = ts::list_account_devices(db.store());
    ASSERT_TRUE(stored);
    std::vector<Uuid> order;
    for (const auto& d : *stored) order.push_back(d.device_id);
    EXPECT_EQ(order, (std::vector<Uuid>{b.id, me.id, y.id, x.id, c.id}));
}

TEST(TrustStore, ReplaceRefusesTransitionsThatDoNotReachThePin) {
    TempStore db;
    Linked l;
    // Ends at sequence 1 while the roster's checkpoint is at 2.
    auto only_genesis = std::vector<SignedTransition>{l.chain.transitions[0]};
    auto s = ts::replace_trust_state(db.store(), l.chain.roster, l.devices(), only_genesis);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "trust transitions do not match the verified checkpoint");
}

struct Pinned : ::testing::Test {
    TempStore db;
    Linked l;
    // The checkpoint as stored in SetUp. It stays put when a test grows l.chain and so serves as
    // the expected old pin.
    TrustCheckpoint pin;
    void SetUp() override {
        ASSERT_TRUE(ts::replace_trust_state(db.store(), l.chain.roster, l.devices(), l.chain.transitions));
        pin = l.chain.roster.checkpoint;
    }
};

TEST_F(Pinned, AppendMovesThePinAndKeepsTheChain) {
    l.chain.revoke(l.a, l.b);
    // Only the new step is passed. The store already holds the first two, and the replay below
    // must find all three.
    std::vector<SignedTransition> suffix{l.chain.transitions.back()};
    std::vector<AccountDevice> devices{listed(l.a, AccountDeviceState::active, true),
                                       listed(l.b, AccountDeviceState::revoked, false)};
    ASSERT_TRUE(ts::append_trust_state(db.store(), pin, l.chain.roster, devices, suffix));
    auto replayed = ts::load_verified_trust_chain(db.store());
    ASSERT_TRUE(replayed && *replayed) << (replayed ? "" : replayed.error().full());
    EXPECT_EQ(**replayed, l.chain.roster);
    auto stored = ts::list_account_devices(db.store());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->back().state, AccountDeviceState::revoked);
}

TEST_F(Pinned, AppendWithoutNewTransitionsRewritesDevices) {
    auto devices = l.devices();
    devices[1].name = "Renamed";
    // The roster's checkpoint equals the pin and there is no new step, so only the device rows
    // change.
    ASSERT_TRUE(ts::append_trust_state(db.store(), pin, l.chain.roster, devices, {}));
    auto cp = ts::load_trust_checkpoint(db.store());
    EXPECT_EQ(**cp, pin);
    auto stored = ts::list_account_devices(db.store());
    EXPECT_EQ((*stored)[1].name, "Renamed");
}

TEST_F(Pinned, AppendAgainstStalePinChangesNothing) {
    auto stale = pin;
    // The sequence still matches and just one bit of the head hash differs, so the comparison must
    // include the hash.
    stale.head_hash[0] ^= 1;
    l.chain.revoke(l.a, l.b);
    std::vector<SignedTransition> suffix{l.chain.transitions.back()};
    std::vector<AccountDevice> devices{listed(l.a, AccountDeviceState::active, true),
                                       listed(l.b, AccountDeviceState::revoked, false)};
    auto s = ts::append_trust_state(db.store(), stale, l.chain.roster, devices, suffix);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "pinned trust checkpoint changed while refreshing the roster");
    // From here on each stored form is checked in turn: pin, snapshot, device list and
    // transitions. A write refused halfway would show up in one of them.
    EXPECT_EQ(**ts::load_trust_checkpoint(db.store()), pin);
    auto roster = ts::load_verified_roster(db.store(), pin);
    ASSERT_TRUE(roster && *roster);
    EXPECT_EQ((*roster)->devices.at(l.b.id).state, AccountDeviceState::active);
    EXPECT_EQ(ts::list_account_devices(db.store())->back().state, AccountDeviceState::active);
    auto transitions = cs::load_trust_transitions(db.store());
    EXPECT_EQ(transitions->size(), 2u);
}

// Both threads start from the same pin with different valid suffixes. The one that writes second
// must find the pin moved and be refused, or the stored chain would mix two histories.
TEST_F(Pinned, TwoRacingAppendsFromOnePinExactlyOneWins) {
    // Two refreshes verified different suffixes against the same pin.
    TestChain revoked = l.chain;
    revoked.revoke(l.a, l.b);
    TestChain renewed = l.chain;
    // Here b revokes a, so both chains share two steps and differ at the third.
    renewed.revoke(l.b, l.a);
    const std::vector<AccountDevice> devices_a{listed(l.a, AccountDeviceState::active, true),
                                               listed(l.b, AccountDeviceState::revoked, false)};
    const std::vector<AccountDevice> devices_b{listed(l.a, AccountDeviceState::revoked, true),
                                               listed(l.b, AccountDeviceState::active, false)};
    // The interleaving varies from run to run, so the race is repeated, each time on a new store
    // that holds the original chain.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        TempStore fresh;
        ASSERT_TRUE(ts::replace_trust_state(fresh.store(), l.chain.roster, l.devices(), l.chain.transitions));
        // Holds each thread until both have arrived, so that the two appends overlap as closely as
        // possible.
        std::latch start(2);
        Status first, second;
        std::thread t1([&] {
            start.arrive_and_wait();
            first = ts::append_trust_state(fresh.store(), pin, revoked.roster, devices_a,
                                           std::span(revoked.transitions).subspan(2));
        });
        std::thread t2([&] {
            start.arrive_and_wait();
            second = ts::append_trust_state(fresh.store(), pin, renewed.roster, devices_b,
                                            std::span(renewed.transitions).subspan(2));
        });
        // The results are written by the threads, so they may be read only after both joins.
        t1.join();
        t2.join();
        ASSERT_NE(bool(first), bool(second)) << (first ? "" : first.error().full()) << " / "
                                             << (second ? "" : second.error().full());
        const auto& loser = first ? second : first;
        EXPECT_EQ(loser.error().message(), "pinned trust checkpoint changed while refreshing the roster");
        const auto& winner = first ? revoked : renewed;
        EXPECT_EQ(**ts::load_trust_checkpoint(fresh.store()), winner.roster.checkpoint);
        // The replay shows that the loser left none of its transitions behind.
        auto replayed = ts::load_verified_trust_chain(fresh.store());
        ASSERT_TRUE(replayed && *replayed);
        EXPECT_EQ(**replayed, winner.roster);
    }
}

TEST_F(Pinned, SnapshotCommitIsGuardedByTheRostersPin) {
    // Clearing the commitment makes the snapshot count as absent, which is the state that
    // commit_roster_snapshot is meant to repair.
    exec_sql(db.store(), "UPDATE local_trust_checkpoint SET roster_snapshot_hash = NULL");
    ASSERT_FALSE(*ts::load_verified_roster(db.store(), pin));
    auto moved = l.chain.roster;
    // A roster at sequence 3 while the stored pin is at 2, so its snapshot must not be attached to
    // that pin.
    moved.checkpoint.sequence += 1;
    auto s = ts::commit_roster_snapshot(db.store(), moved);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "pinned checkpoint changed while committing roster snapshot");
    ASSERT_TRUE(ts::commit_roster_snapshot(db.store(), l.chain.roster));
    auto roster = ts::load_verified_roster(db.store(), pin);
    ASSERT_TRUE(roster && *roster);
    EXPECT_EQ(**roster, l.chain.roster);
}

TEST_F(Pinned, StoredChainMustEndAtThePin) {
    // A row past the pin would otherwise hand out a roster the pin never covered.
    l.chain.revoke(l.a, l.b);
    // The step is properly signed and fits the chain, so replaying it raises no objection and only
    // the comparison with the pin can refuse it.
    const auto& extra = l.chain.transitions.back();
    const auto bytes = device_trust::encode_transition(extra.record);
    const auto hash = device_trust::transition_hash(extra);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.store().path().c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // Written past the store's own functions, so the row is added while the checkpoint stays at
    // sequence 2.
    sqlite3_prepare_v2(raw, "INSERT INTO local_trust_transitions VALUES (3, ?1, ?2, ?3)", -1, &st, nullptr);
    sqlite3_bind_blob(st, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 2, extra.signature.data(), 64, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 3, hash.data(), 32, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(raw);
    auto replayed = ts::load_verified_trust_chain(db.store());
    ASSERT_FALSE(replayed);
    EXPECT_EQ(replayed.error().message(), "stored trust chain does not end at the pinned checkpoint");
}

}  // namespace
}  // namespace quoralin::multi_device::test

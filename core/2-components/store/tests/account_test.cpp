// Metadata, the local account, the crypto snapshot's compare-and-swap, transcripts, trust rows.
#include <gtest/gtest.h>

#include "quoralin/store/account.hpp"
#include "test_support.hpp"

namespace quoralin::client_core::store::testing {
namespace {

using AccountTest = StoreTest;

// Every load here answers on two levels. The outer result says whether the read worked, and the
// inner optional says whether there was a row. A new database must give a good result holding an
// empty optional, so callers can tell "not set up yet" from a failed read.
TEST_F(AccountTest, FreshDatabaseHasNothingYet) {
    auto account = load_local_account(store());
    ASSERT_OK(account);
    EXPECT_FALSE(*account);
    auto snapshot = load_crypto_snapshot(store());
    ASSERT_OK(snapshot);
    EXPECT_FALSE(*snapshot);
    auto value = get_metadata(store(), "v2_sync_cursor");
    ASSERT_OK(value);
    EXPECT_FALSE(*value);
}

TEST_F(AccountTest, DisplayNameLimitsAreInBytesAndTheNameIsStoredAsGiven) {
    struct Case {
        std::string name;
        bool ok;
    };
    // The letter takes two bytes in UTF-8, so 48 of them make exactly 96 bytes and pass, while 49
    // make 98 and fail. A limit counted in characters would accept both.
    std::string cyr48, cyr49;
    for (int i = 0; i < 48; ++i) cyr48 += "Ж";
    cyr49 = cyr48 + "Ж";
    // Three spaces are within the byte limit and are still refused, so a blank name counts as
    // empty. Spaces around a real name do not make it invalid.
    for (const auto& c : {Case{std::string(96, 'a'), true}, Case{std::string(97, 'a'), false}, Case{"   ", false},
                          Case{"", false}, Case{cyr48, true}, Case{cyr49, false}, Case{"  Anna  ", true}}) {
        auto saved = save_local_account(store(), LocalAccount{id(1), id(2), c.name});
        EXPECT_EQ(bool(saved), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(saved.error().message(), "display name must contain 1..=96 bytes");
        }
    }
    // Several saves above have already succeeded with other ids. This one must replace that row
    // rather than add to it, which is why the count below stays at 1.
    ASSERT_OK(save_local_account(store(), LocalAccount{id(3), id(4), "second"}));
    auto loaded = load_local_account(store());
    ASSERT_OK(loaded);
    EXPECT_EQ(**loaded, (LocalAccount{id(3), id(4), "second"}));
    EXPECT_EQ(raw().integer("SELECT COUNT(*) FROM local_account"), 1);
}

TEST_F(AccountTest, AccountWithBadIdFailsNamingTheColumn) {
    // The row goes in through raw SQL because the typed ids of the store's own save could not
    // carry such a value. The index in the error is not the position in this INSERT, where the bad
    // id is the third value.
    raw().exec("INSERT INTO local_account VALUES (1, " + sq(id(1)) + ", 'nope', 'x')");
    auto loaded = load_local_account(store());
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message().find("index 1"), std::string::npos) << loaded.error().full();
}

TEST_F(AccountTest, MetadataKeepsEmptyValuesAndRefusesWrongTypes) {
    ASSERT_OK(set_metadata(store(), "k", "first"));
    // Setting a key again replaces its value, and an empty string is a value in its own right: the
    // read must return an engaged optional holding "", not the empty optional that stands for a
    // missing key.
    ASSERT_OK(set_metadata(store(), "k", ""));
    auto value = get_metadata(store(), "k");
    ASSERT_OK(value);
    EXPECT_EQ(*value, std::optional<std::string>(""));
    // A blob in the value column must make the read fail instead of being passed off as text or as
    // a missing key.
    raw().exec("INSERT INTO client_metadata VALUES ('blob', x'00')");
    EXPECT_FALSE(get_metadata(store(), "blob"));
}

TEST_F(AccountTest, SnapshotReplaceIsACompareAndSwap) {
    const Bytes s0{1}, s1{2, 2}, s2{3, 3, 3};
    // The expectation fits the empty store, so it is the empty byte string alone that causes this
    // refusal.
    EXPECT_ERROR(save_crypto_snapshot(store(), SnapshotExpectation::none(), Bytes{}),
                 "encrypted crypto snapshot cannot be empty");
    ASSERT_OK(save_crypto_snapshot(store(), SnapshotExpectation::none(), s0));  // identity creation
    // A second identity creation must not overwrite the first.
    EXPECT_ERROR(save_crypto_snapshot(store(), SnapshotExpectation::none(), s1), kStaleSnapshotError);

    // Two runs load the same snapshot; the first replace wins, the late one is refused.
    auto loaded = load_crypto_snapshot(store());
    ASSERT_OK(loaded);
    // Both expectations are taken before either write, so both stand for s0. Once run_a has stored
    // s1, run_b no longer matches what is stored, and its s2 must not replace s1.
    auto run_a = SnapshotExpectation::from_loaded(*loaded);
    auto run_b = SnapshotExpectation::from_loaded(*loaded);
    ASSERT_OK(save_crypto_snapshot(store(), run_a, s1));
    EXPECT_ERROR(save_crypto_snapshot(store(), run_b, s2), kStaleSnapshotError);
    auto now = load_crypto_snapshot(store());
    ASSERT_OK(now);
    EXPECT_EQ(**now, s1);
    // An expectation can also be built from the bytes themselves. It matches because s1 is what is
    // stored now, so the refused attempt above has not blocked later writers.
    ASSERT_OK(save_crypto_snapshot(store(), SnapshotExpectation::of(s1), s2));
}

TEST_F(AccountTest, TranscriptsReplaceTheirText) {
    ASSERT_OK(save_voice_transcript(store(), id(5), "раз", 10));
    // The second save for the same id replaces both the text and the time, so 20 is read back
    // below and not 10.
    ASSERT_OK(save_voice_transcript(store(), id(5), "два", 20));
    auto t = load_voice_transcript(store(), id(5));
    ASSERT_OK(t);
    EXPECT_EQ(*t, std::optional<std::string>("два"));
    EXPECT_EQ(raw().integer("SELECT updated_at_ms FROM voice_transcripts"), 20);
    auto none = load_voice_transcript(store(), id(6));
    ASSERT_OK(none);
    EXPECT_FALSE(*none);
}

TEST_F(AccountTest, TrustRowsComeBackInTheirOrder) {
    auto r = raw();
    r.exec("INSERT INTO local_trust_checkpoint VALUES (1, 'acct', 3, zeroblob(32), 1, NULL)");
    // The checkpoint snapshot is put together from two places: the checkpoint row and this
    // metadata value. The NULL in the checkpoint row comes back as an empty optional, not as an
    // error.
    r.exec("INSERT INTO client_metadata VALUES ('verified_roster_snapshot', 'roster')");
    // Number 2 is inserted before number 1, so a load that merely followed insertion order would
    // return x'02' first and fail the check on the first element below.
    r.exec("INSERT INTO local_trust_transitions VALUES (2, x'02', zeroblob(64), zeroblob(32)),"
           " (1, x'01', zeroblob(64), zeroblob(32))");
    // The rows go in as a, b, c, d and must come back exactly reversed. Rows a and b share the
    // number 1, so that number alone cannot put the active b ahead of the revoked a.
    r.exec("INSERT INTO local_account_devices VALUES ('a', 'A', 'linux', 'revoked', 1, NULL, 0),"
           " ('b', 'B', 'linux', 'active', 1, NULL, 0), ('c', 'C', 'linux', 'active', 5, 9, 0),"
           " ('d', 'D', 'linux', 'incomplete', 9, NULL, 1)");
    auto snap = load_trust_checkpoint_snapshot(store());
    ASSERT_OK(snap);
    ASSERT_TRUE(*snap);
    EXPECT_EQ((*snap)->checkpoint.sequence, 3);
    EXPECT_FALSE((*snap)->roster_snapshot_hash);
    EXPECT_EQ((*snap)->verified_roster_snapshot, std::optional<std::string>("roster"));
    auto devices = list_account_devices(store());
    ASSERT_OK(devices);
    std::string order;
    for (const auto& d : *devices) order += d.device_id;
    EXPECT_EQ(order, "dcba");
    auto transitions = load_trust_transitions(store());
    ASSERT_OK(transitions);
    ASSERT_EQ(transitions->size(), 2u);
    EXPECT_EQ((*transitions)[0].signed_bytes, Bytes{1});
    // This stores 32 characters of text where a 32-byte blob belongs. The length looks right, so
    // the load has to check the column's type as well to refuse it.
    r.exec("UPDATE local_trust_checkpoint SET head_hash = printf('%032d', 0)");
    EXPECT_FALSE(load_trust_checkpoint(store()));
}

}  // namespace
}  // namespace quoralin::client_core::store::testing

/*
 * Exercises verification of an account's device trust chain, both as a whole and as a suffix added
 * to an already verified roster. A ChainBuilder collects signed transitions, the verifiers turn
 * them into a roster with a checkpoint, and the tests compare that roster or the exact error text.
 * Later tests feed checkpoints back in as pins to tell forks from rollbacks. The last test covers
 * the base64url form in which transitions travel.
 */
#include "quoralin/device_trust/chain.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "quoralin/device_trust/base64url.hpp"
#include "quoralin/device_trust/labeled_hash.hpp"
#include "trust_fixtures.hpp"

namespace quoralin::device_trust {
namespace {

using device_trust::TransitionKind;
using device_trust::testing::ChainBuilder;
using device_trust::testing::TestDevice;

// The seeds rise from A to D, and the map order test depends on A, B and C having ids that sort
// the same way.
const TestDevice A = TestDevice::make(0xa1);
const TestDevice B = TestDevice::make(0xb2);
const TestDevice C = TestDevice::make(0xc3);
const TestDevice D = TestDevice::make(0xd4);

// ASSERT_FALSE returns only from this helper, so a calling test carries on after a mismatch.
// Messages are compared in full, which makes the wording of each error part of what the tests fix.
template <typename T>
void expect_failure(const Result<T>& r, std::string_view message) {
    ASSERT_FALSE(r) << "expected failure: " << message;
    EXPECT_EQ(r.error().message(), message) << r.error().full();
}

Result<VerifiedRoster> verify(const ChainBuilder& cb, std::optional<TrustCheckpoint> pin = std::nullopt) {
    return verify_trust_chain(cb.chain, pin);
}

// Sequences start at 1 while the vector starts at 0, hence the subtraction. Sequence 0 wraps to a
// huge index and at() throws, as it does past the end.
TrustCheckpoint checkpoint_at(const ChainBuilder& cb, std::size_t sequence) {
    const auto& t = cb.chain.at(sequence - 1);
    return {t.record.account_id, t.record.sequence, device_trust::transition_hash(t), t.record.revocation_epoch};
}

AccountDeviceState state_of(const VerifiedRoster& r, const TestDevice& d) { return r.devices.at(d.id).state; }

TEST(TrustChain, GenesisAloneGivesOneActiveDevice) {
    ChainBuilder cb;
    cb.genesis(A);
    auto r = verify(cb);
    // GoogleTest evaluates the streamed text only when the assertion fails, so error() is not
    // called on a successful result.
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->checkpoint, checkpoint_at(cb, 1));
    EXPECT_EQ(r->checkpoint.sequence, 1u);
    EXPECT_EQ(r->checkpoint.revocation_epoch, 0u);
    ASSERT_EQ(r->devices.size(), 1u);
    const VerifiedDevice& a = r->devices.at(A.id);
    EXPECT_EQ(a.signing_key, A.signing_key);
    EXPECT_EQ(a.olm_key, A.olm_key);
    EXPECT_EQ(a.key_version, 1u);
    EXPECT_EQ(a.state, AccountDeviceState::active);
    EXPECT_TRUE(r->revoked_fingerprints.empty());
}

TEST(TrustChain, RefusesEmptyChainsAndChainsWithoutGenesis) {
    expect_failure(verify_trust_chain({}, std::nullopt), "trust chain is empty");
    ChainBuilder cb;
    cb.genesis(A).admit(A, B);
    // Dropping the first entry leaves a correctly signed admission at the front, so the refusal
    // comes from the missing genesis.
    expect_failure(verify_trust_chain(std::span(cb.chain).subspan(1), std::nullopt),
                   "trust chain does not start with genesis");
}

TEST(TrustChain, AdmitsUpToTwoActiveDevices) {
    ChainBuilder cb;
    cb.genesis(A).admit(A, B);
    auto two = verify(cb);
    ASSERT_TRUE(two) << two.error().full();
    EXPECT_EQ(count_active(two->devices), 2u);
    // A and B already fill both places, so a third admission fails although A is a valid actor.
    cb.admit(A, C);
    expect_failure(verify(cb), "device limit exceeded");
}

TEST(TrustChain, RevocationFreesAPlace) {
    ChainBuilder cb;
    cb.genesis(A).admit(A, B).revoke(A, B).admit(A, C);
    auto r = verify(cb);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(state_of(*r, A), AccountDeviceState::active);
    // Revoked devices stay in the map, so it holds three entries while only two are active. Code
    // that needs the number of usable devices must count by state and not take the map's size.
    EXPECT_EQ(state_of(*r, B), AccountDeviceState::revoked);
    EXPECT_EQ(state_of(*r, C), AccountDeviceState::active);
    EXPECT_EQ(r->revoked_fingerprints, FingerprintSet{device_trust::device_fingerprint(B.signing_key, B.olm_key)});
    EXPECT_EQ(r->checkpoint.sequence, 4u);
    // Four transitions give sequence 4, but only the revocation raises the epoch, from 0 to 1.
    EXPECT_EQ(r->checkpoint.revocation_epoch, 1u);
    EXPECT_EQ(r->checkpoint.head_hash, device_trust::transition_hash(cb.chain.back()));
    // The map is ordered by raw id bytes.
    std::vector<Uuid> order;
    for (const auto& [id, d] : r->devices) order.push_back(id);
    EXPECT_EQ(order, (std::vector<Uuid>{A.id, B.id, C.id}));
}

// A revoked device coming back: same id with new keys, new id with the old key pair, or new id
// reusing one old key.
struct Readmission {
    const char* name;
    TestDevice device;
    // Whole-chain and suffix verification word the old key pair case differently, so each keeps
    // its own expected text.
    const char* chain_error;
    const char* suffix_error;
};

std::vector<Readmission> readmissions() {
    TestDevice same_id = TestDevice::make(0xb2, 1);
    TestDevice old_pair = TestDevice::make(0xe5);
    old_pair.signing_key = B.signing_key;
    old_pair.secret_key = B.secret_key;
    old_pair.olm_key = B.olm_key;
    // Only the signing key is B's. The fingerprint covers both keys, so this device does not match
    // B's revoked fingerprint and has to be caught by comparing single keys.
    TestDevice old_signing_key = TestDevice::make(0xe6);
    old_signing_key.signing_key = B.signing_key;
    old_signing_key.secret_key = B.secret_key;
    return {
        {"same id, new keys", same_id, "duplicate device identity", "duplicate device identity"},
        {"new id, old key pair", old_pair, "revoked device identity cannot be admitted again",
         "revoked identity cannot be admitted by suffix"},
        {"new id, old signing key", old_signing_key, "device identity key reuse", "device identity key reuse"},
    };
}

TEST(TrustChain, RevokedIdentitiesCannotComeBack) {
    for (const auto& c : readmissions()) {
        SCOPED_TRACE(c.name);
        ChainBuilder cb;
        cb.genesis(A).admit(A, B).revoke(A, B);
        auto before = verify(cb);
        ASSERT_TRUE(before);
        cb.admit(A, c.device);
        expect_failure(verify(cb), c.chain_error);
        // The first three transitions are already in the earlier roster, so the suffix is just the
        // new admission.
        expect_failure(verify_trust_suffix(*before, std::span(cb.chain).subspan(3)), c.suffix_error);
    }
}

TEST(TrustChain, SelfRevocationNeedsReasonTwoAndAnotherActiveDevice) {
    {
        ChainBuilder cb;
        cb.genesis(A).admit(A, B);
        auto base = verify(cb);
        ASSERT_TRUE(base);
        // B signs its own removal with the reason meant for removing a sibling. Both verifiers
        // refuse the pairing through their signature error, not through a separate reason error.
        cb.revoke(B, B, device_trust::kReasonSiblingRevoked);
        expect_failure(verify(cb), "trust transition signature invalid");
        expect_failure(verify_trust_suffix(*base, std::span(cb.chain).subspan(2)), "trust suffix signature invalid");
    }
    {
        ChainBuilder cb;
        cb.genesis(A).admit(A, B).revoke(B, B, device_trust::kReasonSelfRevoked);
        auto r = verify(cb);
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(state_of(*r, B), AccountDeviceState::revoked);
        EXPECT_EQ(count_active(r->devices), 1u);
    }
    {
        ChainBuilder cb;
        // A is the sole device, so even the right reason code cannot leave the account with no
        // active device.
        cb.genesis(A).revoke(A, A, device_trust::kReasonSelfRevoked);
        expect_failure(verify(cb), "last active device cannot remove itself");
    }
}

TEST(TrustChain, ActorsMustBeKnownActiveAndUseTheirAdmittedKey) {
    {
        ChainBuilder cb;
        // C was never admitted, so its id is not in the roster at all.
        cb.genesis(A).admit(C, B);
        expect_failure(verify(cb), "trust actor is unknown");
    }
    {
        ChainBuilder cb;
        cb.genesis(A).admit(A, B).revoke(A, B).admit(B, C);
        expect_failure(verify(cb), "trust actor is not active or key changed");
    }
    {
        // Same id as A but other keys: the actor is found by id, and the key comparison then
        // refuses it.
        TestDevice rekeyed = TestDevice::make(0xa1, 7);
        ChainBuilder cb;
        cb.genesis(A).admit(rekeyed, B);
        expect_failure(verify(cb), "trust actor is not active or key changed");
    }
}

TEST(TrustChain, RevocationSubjectMustMatchTheRoster) {
    {
        ChainBuilder cb;
        cb.genesis(A).admit(A, B).revoke(A, C);
        expect_failure(verify(cb), "revocation subject is unknown");
    }
    {
        ChainBuilder cb;
        // B is still in the roster as revoked, so a second revocation reports a mismatch and not
        // an unknown subject.
        cb.genesis(A).admit(A, B).revoke(A, B).admit(A, C).revoke(A, B);
        expect_failure(verify(cb), "revocation subject identity mismatch");
    }
    {
        ChainBuilder cb;
        cb.genesis(A).admit(A, B);
        auto r = cb.next_record(TransitionKind::Revoke, A, B);
        // The key is altered before the record is pushed with A as signer, so the refusal comes
        // from comparing the subject with the roster and not from a bad signature.
        r.subject_olm_key[0] ^= 1;
        cb.push(r, A);
        expect_failure(verify(cb), "revocation subject identity mismatch");
    }
}

TEST(TrustChain, LinksAreCheckedWithTheSuccessorRule) {
    ChainBuilder cb;
    cb.genesis(A);
    auto r = cb.next_record(TransitionKind::Admit, A, B);
    r.parent_hash[0] ^= 1;
    cb.push(r, A);
    auto result = verify(cb);
    expect_failure(result, "invalid trust transition successor");
    // message() is the outer context and root() the innermost cause; both are checked so that the
    // successor rule is known to be what failed.
    EXPECT_EQ(result.error().root(), "transition is not the unique successor of its parent");

    ChainBuilder two_genesis;
    two_genesis.genesis(A).genesis(B);
    expect_failure(verify(two_genesis), "invalid trust transition successor");

    ChainBuilder tampered;
    tampered.genesis(A).admit(A, B);
    // The record and its links stay intact and only one signature bit changes, which isolates the
    // signature check.
    tampered.chain[1].signature[0] ^= 1;
    auto bad = verify(tampered);
    expect_failure(bad, "trust transition signature invalid");
    EXPECT_EQ(bad.error().root(), "invalid transition signature");
}

// Five transitions: G(A), admit B, revoke B, admit C, revoke C.
ChainBuilder five() {
    // The epochs along this chain are 0, 0, 1, 1 and 2; the pin tests below rely on these values.
    ChainBuilder cb;
    cb.genesis(A).admit(A, B).revoke(A, B).admit(A, C).revoke(A, C);
    return cb;
}

TEST(TrustChain, PinnedCheckpointMustBeExtended) {
    const ChainBuilder full = five();
    // A pin on any entry of the same chain is accepted, including one on the head itself, where
    // nothing new follows.
    for (std::size_t seq = 1; seq <= 5; ++seq) {
        auto r = verify(full, checkpoint_at(full, seq));
        EXPECT_TRUE(r) << seq << ": " << r.error().full();
    }

    ChainBuilder three;
    three.chain.assign(full.chain.begin(), full.chain.begin() + 3);
    // Shares the first two transitions, then revokes B with a time 99 ms later. The result is a
    // second valid entry at sequence 3 with another hash.
    ChainBuilder other_three;
    other_three.chain.assign(full.chain.begin(), full.chain.begin() + 2);
    auto alt = other_three.next_record(TransitionKind::Revoke, A, B);
    alt.created_at_ms += 99;
    other_three.push(alt, A);
    const TrustCheckpoint pin3 = checkpoint_at(three, 3);
    const TrustCheckpoint fork3 = checkpoint_at(other_three, 3);
    ASSERT_NE(pin3.head_hash, fork3.head_hash);

    // Here the chain ends at the pinned sequence with another head. On the next line the chain
    // runs on to 5, and the conflict is found at entry 3, which gives the longer message.
    expect_failure(verify(other_three, pin3), "trust fork detected");
    expect_failure(verify(full, fork3), "trust fork detected at pinned checkpoint");
    ChainBuilder two;
    two.chain.assign(full.chain.begin(), full.chain.begin() + 2);
    // The chain stops at 2 while the pin has already seen 3.
    expect_failure(verify(two, pin3), "trust rollback detected");

    // Sequence and hash match entry 3, but the pinned epoch 5 is above the 2 that the chain
    // reaches. Matching hashes do not excuse a lower epoch.
    TrustCheckpoint higher_epoch = checkpoint_at(full, 5);
    higher_epoch.sequence = 3;
    higher_epoch.head_hash = pin3.head_hash;
    higher_epoch.revocation_epoch = 5;
    expect_failure(verify(full, higher_epoch), "trust rollback detected");

    TrustCheckpoint other_account = pin3;
    other_account.account_id = device_trust::testing::flipped(other_account.account_id, 0);
    expect_failure(verify(full, other_account), "trust account changed");

    // No entry has sequence 0, so such a pin cannot match anything and is refused instead of being
    // treated as no pin.
    TrustCheckpoint zero = pin3;
    zero.sequence = 0;
    expect_failure(verify(full, zero), "trust fork detected at pinned checkpoint");
}

TEST(TrustSuffix, ExtendsARosterLikeTheWholeChain) {
    const ChainBuilder full = five();
    auto whole = verify(full);
    ASSERT_TRUE(whole);
    // Splitting at each position must give the same roster as one full pass. With cut 5 the suffix
    // is empty. The prefix roster is compared with a copy to show that verification leaves its
    // input unchanged.
    for (std::size_t cut = 1; cut <= 5; ++cut) {
        auto prefix = verify_trust_chain(std::span(full.chain).first(cut), std::nullopt);
        ASSERT_TRUE(prefix);
        const VerifiedRoster before = *prefix;
        auto extended = verify_trust_suffix(*prefix, std::span(full.chain).subspan(cut));
        ASSERT_TRUE(extended) << cut << ": " << extended.error().full();
        EXPECT_EQ(*extended, *whole) << cut;
        EXPECT_EQ(*prefix, before);
    }
}

TEST(TrustSuffix, MustContinueTheCurrentHead) {
    ChainBuilder cb;
    cb.genesis(A).admit(A, B);
    auto roster = verify(cb);
    ASSERT_TRUE(roster);
    const VerifiedRoster before = *roster;
    constexpr const char* kNotSuccessor = "trust suffix is not the unique successor of the pinned head";

    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*bend)(TrustTransitionRecord&);
    };
    const Case cases[] = {
        {"wrong parent", [](TrustTransitionRecord& r) { r.parent_hash[3] ^= 1; }},
        {"sequence gap", [](TrustTransitionRecord& r) { r.sequence += 1; }},
        {"other account", [](TrustTransitionRecord& r) { r.account_id = device_trust::testing::flipped(r.account_id, 3); }},
        {"epoch kept on revoke", [](TrustTransitionRecord& r) { r.revocation_epoch -= 1; }},
    };
    // The correct next record has sequence 3 and epoch 1. Each case bends one field before
    // signing, so the signature matches the bent record and the link check has to refuse it.
    for (const auto& c : cases) {
        auto r = cb.next_record(TransitionKind::Revoke, A, B);
        c.bend(r);
        const auto t = device_trust::testing::sign(r, A);
        expect_failure(verify_trust_suffix(*roster, std::span(&t, 1)), kNotSuccessor);
    }
    const auto genesis = device_trust::testing::sign(cb.genesis_record(C), C);
    expect_failure(verify_trust_suffix(*roster, std::span(&genesis, 1)), kNotSuccessor);

    // This one is a proper successor, so it passes the link check and fails on the device limit
    // instead.
    const auto third = device_trust::testing::sign(cb.next_record(TransitionKind::Admit, A, C), A);
    expect_failure(verify_trust_suffix(*roster, std::span(&third, 1)), "device limit exceeded");
    EXPECT_EQ(*roster, before);

    // An empty suffix is a success that returns the same roster, unlike an empty chain, which is
    // an error.
    auto empty = verify_trust_suffix(*roster, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, before);
}

TEST(TrustSuffix, RefusesARevocationPastTheLargestEpoch) {
    ChainBuilder cb;
    cb.genesis(A).admit(A, B);
    auto roster = verify(cb);
    ASSERT_TRUE(roster);
    // Only the epoch is changed, so the head hash still fits the next record. The record carries
    // 0, the value that the maximum plus one wraps to, so without an overflow check it would look
    // like the correct next epoch.
    roster->checkpoint.revocation_epoch = std::numeric_limits<std::uint64_t>::max();
    auto r = cb.next_record(TransitionKind::Revoke, A, B);
    r.revocation_epoch = 0;
    const auto t = device_trust::testing::sign(r, A);
    expect_failure(verify_trust_suffix(*roster, std::span(&t, 1)), "revocation epoch overflow");
}

TEST(TrustWire, DecodesEntriesStrictly) {
    ChainBuilder cb;
    cb.genesis(A);
    const auto& g = cb.chain[0];
    const std::string body = records::base64url_encode(device_trust::encode_transition(g.record));
    const std::string sig = records::base64url_encode(g.signature);
    ASSERT_EQ(body.size(), 372u);
    ASSERT_EQ(sig.size(), 86u);
    auto ok = decode_trust_transition(TrustTransitionWire{body, sig});
    ASSERT_TRUE(ok) << ok.error().full();
    EXPECT_EQ(*ok, g);
    const auto from_wire = parse_wire_transition(body, sig);
    ASSERT_TRUE(from_wire) << from_wire.error().full();
    EXPECT_EQ(*from_wire, *ok);

    // One extra character makes 373, and the shortened signature has 85. Both leave a single
    // character over, which cannot hold a byte.
    expect_failure(decode_trust_transition(body + "A", sig), "decode trust transition");
    expect_failure(decode_trust_transition(body, sig.substr(0, 85)), "decode trust signature");
    auto bad_kind = device_trust::encode_transition(g.record);
    // The changed body keeps its 279 bytes and is still valid base64url, so the failure moves from
    // decoding to parsing.
    bad_kind[24] = 0;
    auto parsed = decode_trust_transition(records::base64url_encode(bad_kind), sig);
    expect_failure(parsed, "parse trust transition");
    EXPECT_EQ(parsed.error().root(), "invalid canonical object");

    // The second entry has a bad signature and the third a bad body. Getting the signature error
    // shows that entries are handled in order and the first failure ends the call, with no partial
    // list.
    const std::vector<TrustTransitionWire> list = {{body, sig}, {body, "!"}, {"?", sig}};
    auto decoded = decode_trust_transitions(list);
    expect_failure(decoded, "decode trust signature");
    auto first_only = decode_trust_transitions(std::span(list).first(1));
    ASSERT_TRUE(first_only);
    EXPECT_EQ(first_only->size(), 1u);
}

}  // namespace
}  // namespace quoralin::device_trust

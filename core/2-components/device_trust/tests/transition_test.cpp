/*
 * Checks the trust transition record from its bytes up to its place in a chain. The tests start
 * with the encoding and its strict decoder, go on to the shape rules of each kind, then the
 * actor's signature, the hash that links records, and the rule for which record may follow a
 * parent. Most tests take a well-formed record, from distinct_admit or ChainBuilder, bend one
 * thing and expect a particular error. The shape rules come up at several levels: the decoder, the
 * signature check and the successor check each report a bad shape as InvalidCanonicalObject.
 */
#include "quoralin/device_trust/transition.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "quoralin/device_trust/labeled_hash.hpp"
#include "test_support.hpp"
#include "trust_fixtures.hpp"

namespace quoralin::device_trust {
namespace {

using testing::ChainBuilder;
using testing::field;
using testing::filled;
using testing::filled_id;
using testing::rep;
using testing::TestDevice;

// Gives each id, key, hash and nonce its own filler byte, so two fields swapped by the encoder
// would show up at the wrong offsets. The sequence and epoch use eight different bytes each, which
// also exposes a wrong byte order.
TrustTransitionRecord distinct_admit() {
    TrustTransitionRecord r;
    r.kind = TransitionKind::Admit;
    r.account_id = filled_id(0x11);
    r.sequence = 0x0102030405060708ull;
    r.parent_hash = filled<32>(0x21);
    r.revocation_epoch = 0x1112131415161718ull;
    r.actor_device_id = filled_id(0x31);
    r.actor_signing_key = filled<32>(0x41);
    r.subject_device_id = filled_id(0x51);
    r.subject_signing_key = filled<32>(0x61);
    r.subject_olm_key = filled<32>(0x71);
    r.key_version = 1;
    r.transcript_hash = filled<32>(0x81);
    r.nonce = filled<16>(0x91);
    r.created_at_ms = 0x0000018c2d3e4f50ull;
    r.reason = 0;
    return r;
}

TEST(TransitionRecord, EncodesEveryFieldAtItsOffset) {
    const Bytes b = encode_transition(distinct_admit());
    // The widths checked below add up to this size without gaps: the last field starts at offset
    // 278 and is one byte wide. A new or resized field moves every offset after it.
    ASSERT_EQ(b.size(), 279u);
    // A two-byte, big-endian length comes before the label: 0x0010 is 16, the number of characters
    // in VELK1/transition.
    EXPECT_EQ(field(b, 0, 2), "0010");
    EXPECT_EQ(field(b, 2, 16), records::hex_encode(as_bytes("VELK1/transition")));
    EXPECT_EQ(field(b, 18, 4), "56454c4b");
    EXPECT_EQ(field(b, 22, 2), "0001");
    EXPECT_EQ(field(b, 24, 1), "02");
    EXPECT_EQ(field(b, 25, 1), "00");
    EXPECT_EQ(field(b, 26, 16), rep("11", 16));
    EXPECT_EQ(field(b, 42, 8), "0102030405060708");
    EXPECT_EQ(field(b, 50, 32), rep("21", 32));
    EXPECT_EQ(field(b, 82, 8), "1112131415161718");
    EXPECT_EQ(field(b, 90, 16), rep("31", 16));
    EXPECT_EQ(field(b, 106, 32), rep("41", 32));
    EXPECT_EQ(field(b, 138, 16), rep("51", 16));
    EXPECT_EQ(field(b, 154, 32), rep("61", 32));
    EXPECT_EQ(field(b, 186, 32), rep("71", 32));
    EXPECT_EQ(field(b, 218, 4), "00000001");
    EXPECT_EQ(field(b, 222, 32), rep("81", 32));
    EXPECT_EQ(field(b, 254, 16), rep("91", 16));
    EXPECT_EQ(field(b, 270, 8), "0000018c2d3e4f50");
    EXPECT_EQ(field(b, 278, 1), "00");
    auto back = decode_transition(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, distinct_admit());
}

TEST(TransitionRecord, DecoderRejectsEveryNonCanonicalForm) {
    const Bytes good = encode_transition(distinct_admit());
    ASSERT_TRUE(decode_transition(good));
    struct Case {
        const char* name;
        std::size_t offset;
        std::uint8_t value;
    };
    // Each row overwrites one byte of a good encoding. For fields of several bytes the offset is
    // that of the lowest byte, as with the key version, which occupies 218 to 221 and is hit at
    // 221. The last two rows hit the same reason byte: 5 is refused for a revoke as well, while 1
    // is refused here because the record is an admit.
    const Case byte_cases[] = {
        {"label length", 1, 0x11},   {"label text", 2, 'v'},     {"magic", 21, 'X'},
        {"version", 23, 0x02},       {"kind 0", 24, 0x00},       {"kind 4", 24, 0x04},
        {"reserved byte", 25, 0x01}, {"key version 2", 221, 2},  {"reason 5", 278, 0x05},
        {"admit reason 1", 278, 1},
    };
    for (const auto& c : byte_cases) {
        // A fresh copy for each row keeps the changes from piling up, so a refusal is due to the
        // named byte alone.
        Bytes b = good;
        b[c.offset] = c.value;
        auto r = decode_transition(b);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), DeviceTrustError::InvalidCanonicalObject) << c.name;
    }
    // The decoder takes exactly 279 bytes: 278, 280 and none at all are each refused, even though
    // the longer input starts with a complete valid record.
    Bytes short_one(good.begin(), good.end() - 1);
    Bytes long_one = good;
    long_one.push_back(0);
    EXPECT_EQ(decode_transition(short_one).error(), DeviceTrustError::InvalidCanonicalObject);
    EXPECT_EQ(decode_transition(long_one).error(), DeviceTrustError::InvalidCanonicalObject);
    EXPECT_EQ(decode_transition({}).error(), DeviceTrustError::InvalidCanonicalObject);
}

TEST(TransitionShape, FollowsTheRulesOfEachKind) {
    const TestDevice a = TestDevice::make(1), b = TestDevice::make(2);
    ChainBuilder cb;
    // next_record continues the last record of the chain, so a genesis has to be in place before
    // the admit and revoke are built.
    cb.genesis(a);
    const auto genesis = cb.genesis_record(a);
    const auto admit = cb.next_record(TransitionKind::Admit, a, b);
    const auto revoke = cb.next_record(TransitionKind::Revoke, a, b);
    auto self_revoke = cb.next_record(TransitionKind::Revoke, a, a);

    struct Case {
        const char* name;
        TrustTransitionRecord record;
        bool valid;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, TrustTransitionRecord r, bool valid) { cases.push_back({name, r, valid}); };
    add("genesis", genesis, true);
    add("admit", admit, true);
    add("revoke", revoke, true);
    {
        // The record is reset to the good genesis before each change, so every case breaks a
        // single rule. A genesis names one device as both actor and subject, starts at sequence 1,
        // and has no parent, transcript, epoch or reason.
        auto r = genesis;
        r.subject_device_id = b.id;
        add("genesis with another subject", r, false);
        r = genesis;
        r.subject_signing_key = b.signing_key;
        add("genesis with another subject key", r, false);
        r = genesis;
        r.transcript_hash[5] = 1;
        add("genesis with a transcript", r, false);
        r = genesis;
        r.sequence = 2;
        add("genesis at sequence 2", r, false);
        r = genesis;
        r.parent_hash[0] = 1;
        add("genesis with a parent", r, false);
        r = genesis;
        r.revocation_epoch = 1;
        add("genesis with an epoch", r, false);
        r = genesis;
        r.reason = 1;
        add("genesis with a reason", r, false);
    }
    {
        auto r = admit;
        // An all-zero transcript hash counts as absent. An admit must carry one, while a genesis
        // or a revoke must not.
        r.transcript_hash = Hash32{};
        add("admit without transcript", r, false);
        r = admit;
        r.subject_device_id = a.id;
        add("admit of the actor itself", r, false);
        r = admit;
        // Sequence 1 belongs to the genesis; this admit was built as the second record, with
        // sequence 2.
        r.sequence = 1;
        add("admit at sequence 1", r, false);
        r = admit;
        r.key_version = 2;
        add("admit with key version 2", r, false);
    }
    {
        auto r = revoke;
        r.reason = 0;
        add("revoke without reason", r, false);
        // A device revoking another may give any reason from 1 to 4, with 0 and 5 just outside the
        // range. When actor and subject are the same device, 2 is accepted but 1 and 3 are
        // refused, so the allowed reasons depend on who is revoked.
        for (std::uint8_t reason : {1, 2, 3, 4}) {
            r = revoke;
            r.reason = reason;
            add("sibling revoke with reason 1..4", r, true);
        }
        r = revoke;
        r.reason = 5;
        add("revoke with reason 5", r, false);
        r = revoke;
        r.transcript_hash[0] = 1;
        add("revoke with a transcript", r, false);
        self_revoke.reason = 1;
        add("self revoke with reason 1", self_revoke, false);
        self_revoke.reason = 2;
        add("self revoke with reason 2", self_revoke, true);
        self_revoke.reason = 3;
        add("self revoke with reason 3", self_revoke, false);
    }
    {
        auto r = admit;
        r.kind = static_cast<TransitionKind>(4);
        add("unknown kind", r, false);
    }
    for (const auto& c : cases) {
        auto status = check_transition_shape(c.record);
        EXPECT_EQ(status.has_value(), c.valid) << c.name;
        // The error can be read only when the check failed, so valid cases skip this.
        if (!status) {
            EXPECT_EQ(status.error(), DeviceTrustError::InvalidCanonicalObject) << c.name;
        }
        // The decoder applies the same rules.
        EXPECT_EQ(decode_transition(encode_transition(c.record)).has_value(), c.valid) << c.name;
    }
}

TEST(TransitionSignature, VerifiesTheActorsSignatureOverTheEncoding) {
    const TestDevice a = TestDevice::make(1), b = TestDevice::make(2);
    ChainBuilder cb;
    cb.genesis(a).admit(a, b);
    for (const auto& t : cb.chain) EXPECT_TRUE(verify_transition_signature(t));

    SignedTransition tampered = cb.chain[1];
    // Changing the time by a millisecond leaves the shape valid, so the refusal has to come from
    // the signature no longer matching the encoded bytes.
    tampered.record.created_at_ms += 1;
    EXPECT_EQ(verify_transition_signature(tampered).error(), DeviceTrustError::InvalidTransitionSignature);

    SignedTransition bad_sig = cb.chain[1];
    bad_sig.signature[10] ^= 0x01;
    EXPECT_EQ(verify_transition_signature(bad_sig).error(), DeviceTrustError::InvalidTransitionSignature);

    // Signed by the subject instead of the actor named in the record.
    SignedTransition wrong_signer = testing::sign(cb.chain[1].record, b);
    // This signature is genuine under b's key. It fails because the check uses the actor's signing
    // key from the record, which is a's.
    EXPECT_EQ(verify_transition_signature(wrong_signer).error(), DeviceTrustError::InvalidTransitionSignature);

    // Shape comes first: a validly signed record of a bad shape is a canonical-object error.
    auto bad_shape = cb.chain[1].record;
    bad_shape.transcript_hash = Hash32{};
    EXPECT_EQ(verify_transition_signature(testing::sign(bad_shape, a)).error(),
              DeviceTrustError::InvalidCanonicalObject);
}

TEST(Ed25519, VerificationIsStrict) {
    const TestDevice a = TestDevice::make(7);
    const Bytes message = {1, 2, 3};
    const Signature64 sig = testing::sign_bytes(a, message);
    ASSERT_TRUE(verify_signature(a.signing_key, message, sig));

    // S + L (the group order) is the same scalar but not canonical.
    static const std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0,
                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    // An Ed25519 signature is R in the first 32 bytes and S in the last 32, both little-endian.
    // The loop adds L to S byte by byte from the lowest end and leaves R alone.
    Signature64 non_canonical = sig;
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        // The sum is at most 255 + 255 + 1 = 511, so the low byte is stored and the carry into the
        // next byte is 0 or 1.
        unsigned sum = non_canonical[32 + i] + L[i] + carry;
        non_canonical[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    // S is below L and L is a little over 2^252, so S + L fits in 32 bytes. A carry left over
    // would mean the stored value is not S + L, and the refusal below would prove nothing.
    ASSERT_EQ(carry, 0u);
    EXPECT_FALSE(verify_signature(a.signing_key, message, non_canonical));

    // The identity point as key: small order, so any "signature" with R = identity, S = 0 would verify
    // under a lax verifier.
    Key32 identity{};
    identity[0] = 1;
    Signature64 trivial{};
    trivial[0] = 1;
    EXPECT_FALSE(verify_signature(identity, message, trivial));
    EXPECT_FALSE(verify_signature(identity, message, sig));

    // R of small order with a genuine key.
    Signature64 small_r = sig;
    // Only R is replaced, by the encoding of the identity point (y = 1); S stays as signed.
    std::fill(small_r.begin(), small_r.begin() + 32, 0);
    small_r[0] = 1;
    EXPECT_FALSE(verify_signature(a.signing_key, message, small_r));

    // A non-canonical key encoding (y = p) and the all-zero key.
    Key32 y_is_p{};
    // p is 2^255 - 19, which in little-endian bytes is 0xed, thirty bytes of 0xff, then 0x7f. A
    // lax decoder would reduce it to y = 0 instead of refusing it.
    y_is_p.fill(0xff);
    y_is_p[0] = 0xed;
    y_is_p[31] = 0x7f;
    EXPECT_FALSE(verify_signature(y_is_p, message, sig));
    EXPECT_FALSE(verify_signature(Key32{}, message, sig));
}

TEST(TransitionHash, CoversRecordAndSignature) {
    const TestDevice a = TestDevice::make(1);
    ChainBuilder cb;
    cb.genesis(a);
    const SignedTransition& g = cb.chain[0];
    const Bytes encoded = encode_transition(g.record);
    EXPECT_EQ(transition_hash(g), labeled_hash(labels::kTransitionHash, {encoded, g.signature}));
    SignedTransition other_sig = g;
    // The record is untouched, so the hash can differ only if it covers the signature. Two
    // signatures over one record therefore make two different parents.
    other_sig.signature[63] ^= 0x80;
    EXPECT_NE(transition_hash(other_sig), transition_hash(g));
}

TEST(SuccessorRule, AcceptsOnlyTheUniqueNextTransition) {
    const TestDevice a = TestDevice::make(1), b = TestDevice::make(2);
    ChainBuilder cb;
    cb.genesis(a).admit(a, b);
    // The reference points into the chain's vector, so nothing may be appended while it is in use.
    // next_record only reads the chain and returns a new record.
    const SignedTransition& parent = cb.chain[1];
    const auto admit = cb.next_record(TransitionKind::Admit, a, TestDevice::make(3));
    const auto revoke = cb.next_record(TransitionKind::Revoke, a, b);
    ASSERT_TRUE(check_successor(admit, parent));
    ASSERT_TRUE(check_successor(revoke, parent));

    struct Case {
        const char* name;
        TrustTransitionRecord child;
        DeviceTrustError error;
    };
    std::vector<Case> cases;
    // The record is taken by value, so each change works on its own copy and the good admit and
    // revoke stay as they were.
    auto bend = [&](const char* name, TrustTransitionRecord r, auto change, DeviceTrustError e) {
        change(r);
        cases.push_back({name, r, e});
    };
    constexpr auto nus = DeviceTrustError::NotUniqueSuccessor;
    bend("genesis child", cb.genesis_record(a), [](auto&) {}, nus);
    bend("other account", admit, [](auto& r) { r.account_id = device_trust::testing::flipped(r.account_id, 0); }, nus);
    // The parent has sequence 2 and epoch 0, so a child must have sequence 3. This row makes it 4,
    // and the next makes it 2.
    bend("sequence skips", admit, [](auto& r) { r.sequence += 1; }, nus);
    bend("sequence repeats", admit, [](auto& r) { r.sequence -= 1; }, nus);
    bend("wrong parent hash", admit, [](auto& r) { r.parent_hash[0] ^= 1; }, nus);
    // A revoke must raise the epoch by exactly one, here from 0 to 1, and this puts it back to 0.
    // An admit must keep the parent's epoch, so the next row's 1 is refused.
    bend("revoke keeps the epoch", revoke, [](auto& r) { r.revocation_epoch -= 1; }, nus);
    bend("admit raises the epoch", admit, [](auto& r) { r.revocation_epoch += 1; }, nus);
    // Account, sequence, parent hash and epoch all still fit the parent, so the error is the
    // shape's and not the link's.
    bend("linked but bad shape", admit, [](auto& r) { r.transcript_hash = Hash32{}; },
         DeviceTrustError::InvalidCanonicalObject);
    for (const auto& c : cases) {
        auto status = check_successor(c.child, parent);
        ASSERT_FALSE(status) << c.name;
        EXPECT_EQ(status.error(), c.error) << c.name;
    }
}

TEST(SuccessorRule, RefusesToWrapSequenceOrEpoch) {
    const TestDevice a = TestDevice::make(1), b = TestDevice::make(2);
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    ChainBuilder cb;
    cb.genesis(a);
    auto parent_record = cb.next_record(TransitionKind::Admit, a, b);
    // The parent is signed after this change, and the child's parent hash is taken from that
    // signed record, so the sequence is the only link that is wrong. Unsigned addition turns max +
    // 1 into 0, which a plain comparison with the parent's sequence plus one would accept.
    parent_record.sequence = max;
    const SignedTransition parent = testing::sign(parent_record, a);
    TrustTransitionRecord child = parent_record;
    child.sequence = 0;  // max + 1 wrapped
    child.parent_hash = transition_hash(parent);
    EXPECT_EQ(check_successor(child, parent).error(), DeviceTrustError::NotUniqueSuccessor);

    // Back to an ordinary sequence, so that only the epoch wraps this time. The child and parent
    // above hold their own copies and are not affected.
    parent_record.sequence = 5;
    parent_record.revocation_epoch = max;
    const SignedTransition epoch_parent = testing::sign(parent_record, a);
    TrustTransitionRecord revoke = parent_record;
    revoke.kind = TransitionKind::Revoke;
    revoke.sequence = 6;
    revoke.parent_hash = transition_hash(epoch_parent);
    // The copy came from an admit. Clearing the transcript and setting a reason give it the shape
    // of a valid revoke, which leaves the wrapped epoch as the thing to refuse.
    revoke.transcript_hash = Hash32{};
    revoke.reason = kReasonSiblingRevoked;
    revoke.revocation_epoch = 0;  // max + 1 wrapped
    EXPECT_EQ(check_successor(revoke, epoch_parent).error(), DeviceTrustError::NotUniqueSuccessor);
}

}  // namespace
}  // namespace quoralin::device_trust

/*
 * Pins the hash construction shared by the protocol's labeled hashes and the wrappers that name a
 * label and a part order. The general form is checked against bytes assembled by hand and against
 * fixed digests. The wrappers are then checked against fixed digests or the general form.
 */
#include "quoralin/device_trust/labeled_hash.hpp"

#include <gtest/gtest.h>

#include "quoralin/primitives/sha256.hpp"
#include "test_support.hpp"

namespace quoralin::device_trust {
namespace {

using testing::filled;
using testing::filled_id;

TEST(LabeledHash, PrefixesLabelAndEveryPartWithTheirLengths) {
    // Built by hand: u16 label length, label, then u32 length + bytes per part.
    ByteWriter manual(64);
    // The part length 22 is the character count of the origin string.
    manual.label("VELK1/origin").u32be(22).bytes(as_bytes("https://localhost:8443"));
    Bytes joined = manual.take();
    const Hash32 expected = primitives::sha256(joined);
    EXPECT_EQ(labeled_hash(labels::kOrigin, {as_bytes("https://localhost:8443")}), expected);
    // The fixed digest also catches a change in ByteWriter, which would alter the hand-built input
    // without any error there.
    EXPECT_EQ(records::hex_encode(expected), "d40a7d88c64d7c3eba1a955367fbcab167c61cf2f2c2c0210d0e30bc28c7cdc6");
}

TEST(LabeledHash, PartBoundariesMatter) {
    // No parts, one empty part and a moved boundary must all differ.
    EXPECT_EQ(records::hex_encode(labeled_hash("VELK1/x", {})), "d69612105266f0265291a3a9073eb14616a553532bf2fcb59dbaa37b84f93254");
    // One empty part still adds its four-byte zero length, so it hashes differently from no parts.
    EXPECT_EQ(records::hex_encode(labeled_hash("VELK1/x", {ByteView{}})),
              "df0eab99cc3ccd452c0f49a67a2968594f6b2a2f26eaac8d50a76d6220b1eec3");
    // The contents join to "abc" both times, but the lengths are 2 and 1 against 1 and 2.
    EXPECT_NE(labeled_hash("VELK1/x", {as_bytes("ab"), as_bytes("c")}),
              labeled_hash("VELK1/x", {as_bytes("a"), as_bytes("bc")}));
}

TEST(LabeledHash, NamedHashesUseTheirLabelsAndPartOrder) {
    EXPECT_EQ(records::hex_encode(device_fingerprint(filled<32>(1), filled<32>(2))),
              "17d389674edaec9e4e9f3c13dd361669d24d1d9745ab66d8be7cc8d407335402");
    EXPECT_EQ(records::hex_encode(key_setup_proof(Hash32{}, filled<32>(7), filled<32>(9), kIssuerRole, kTargetRole)),
              "ff3264ccbec791ce1d8421fc514639fadaa6ff5b1e56a1263a99bf02753aa577");
    // Swapping the roles must change the proof, so one side's proof cannot pass as the other's.
    EXPECT_NE(key_setup_proof(Hash32{}, filled<32>(7), filled<32>(9), kTargetRole, kIssuerRole),
              key_setup_proof(Hash32{}, filled<32>(7), filled<32>(9), kIssuerRole, kTargetRole));
    const Uuid a = filled_id(0xaa), l = filled_id(0xbb);
    // Each argument has a different fill, so exchanging two parts would change the digest and fail
    // here.
    EXPECT_EQ(capability_hash(a, l, filled<32>(3)), labeled_hash(labels::kCapabilityHash, {a.bytes(), l.bytes(), filled<32>(3)}));
    EXPECT_EQ(target_consume_hash(l, filled<32>(4), filled<32>(5)),
              labeled_hash(labels::kTargetConsume, {l.bytes(), filled<32>(4), filled<32>(5)}));
    EXPECT_EQ(key_setup_ack_hash(filled<32>(1), filled<32>(2), filled<32>(3), filled<32>(4)),
              labeled_hash(labels::kKeySetupAck, {filled<32>(1), filled<32>(2), filled<32>(3), filled<32>(4)}));
}

}  // namespace
}  // namespace quoralin::device_trust

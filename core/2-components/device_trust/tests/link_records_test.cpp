/*
 * Pins the byte layout of the records that linking hashes or sends: the key bundle, the two
 * hellos, the transcript and the prologue. Each test fills the fields with distinct bytes, encodes
 * the record and checks every field at its offset, so a reordered, resized or byte-swapped field
 * fails at a named place. Where a decoder is exercised, it must return the same record and refuse
 * altered versions, tags or lengths. The bundle and transcript hashes are labeled hashes over
 * exactly these encoded bytes, so any layout change also changes the hashes that both devices
 * compare and sign.
 */
#include "quoralin/device_trust/link_records.hpp"

#include <gtest/gtest.h>

#include "quoralin/device_trust/labeled_hash.hpp"
#include "test_support.hpp"

namespace quoralin::device_trust {
namespace {

using testing::field;
using testing::filled;
using testing::filled_id;
using testing::rep;

// Four different fill bytes, so that two exchanged keys of the same size cannot go unnoticed. The
// encoding is 2 + 16 + 3 * 32 = 114 bytes.
const DeliveryKeyBundle kBundle{filled_id(0x01), filled<32>(0x02), filled<32>(0x03), filled<32>(0x04)};

TEST(DeliveryKeyBundle, EncodesVersionIdAndThreeKeys) {
    const Bytes b = encode_bundle(kBundle);
    ASSERT_EQ(b.size(), 114u);
    EXPECT_EQ(field(b, 0, 2), "0001");
    EXPECT_EQ(field(b, 2, 16), rep("01", 16));
    EXPECT_EQ(field(b, 18, 32), rep("02", 32));
    EXPECT_EQ(field(b, 50, 32), rep("03", 32));
    EXPECT_EQ(field(b, 82, 32), rep("04", 32));
    EXPECT_EQ(bundle_hash(kBundle), labeled_hash(labels::kBundle, {b}));
    EXPECT_EQ(decode_bundle(b), kBundle);
}

TEST(DeliveryKeyBundle, DecoderAcceptsOnlyTheCanonicalForm) {
    const Bytes good = encode_bundle(kBundle);
    Bytes v2 = good;
    v2[1] = 2;
    Bytes v256 = good;
    // Sets the high byte of the version and leaves the low byte at 1, giving 0x0101. A decoder
    // that looked only at the low byte would take this for version 1.
    v256[0] = 1;
    Bytes shorter(good.begin(), good.end() - 1);
    Bytes longer = good;
    longer.push_back(0);
    // The lengths tried are 113, 115 and 0 bytes, so neither a missing nor a trailing byte is
    // tolerated.
    for (const Bytes& bad : {v2, v256, shorter, longer, Bytes{}})
        EXPECT_EQ(decode_bundle(bad).error(), DeviceTrustError::InvalidCanonicalObject);
}

TEST(IssuerHello, EncodesEveryFieldAtItsOffset) {
    // The numbers have a different byte in each position, which makes a little-endian or truncated
    // write visible. In total 1 tag byte, 2 version bytes, three ids, three hashes and three
    // 8-byte numbers give 3 + 48 + 96 + 24 = 171.
    const IssuerHello h{filled_id(0x11), filled_id(0x12), filled_id(0x13), filled<32>(0x14),
                        0x0102030405060708ull, filled<32>(0x15), 0x1112131415161718ull, filled<32>(0x16),
                        0x2122232425262728ull};
    const Bytes b = encode_issuer_hello(h);
    ASSERT_EQ(b.size(), 171u);
    EXPECT_EQ(field(b, 0, 1), "01");
    EXPECT_EQ(field(b, 1, 2), "0001");
    EXPECT_EQ(field(b, 3, 16), rep("11", 16));
    EXPECT_EQ(field(b, 19, 16), rep("12", 16));
    EXPECT_EQ(field(b, 35, 16), rep("13", 16));
    EXPECT_EQ(field(b, 51, 32), rep("14", 32));
    EXPECT_EQ(field(b, 83, 8), "0102030405060708");
    EXPECT_EQ(field(b, 91, 32), rep("15", 32));
    EXPECT_EQ(field(b, 123, 8), "1112131415161718");
    EXPECT_EQ(field(b, 131, 32), rep("16", 32));
    EXPECT_EQ(field(b, 163, 8), "2122232425262728");
    EXPECT_EQ(decode_issuer_hello(b), h);

    // Tag 2 is the one a target hello starts with, so this shows that the two hellos cannot be
    // taken for each other. The tag shifts the version by one byte, which puts its low byte at
    // index 2.
    Bytes wrong_tag = b;
    wrong_tag[0] = 2;
    Bytes wrong_version = b;
    wrong_version[2] = 2;
    Bytes shorter(b.begin(), b.end() - 1);
    for (const Bytes& bad : {wrong_tag, wrong_version, shorter})
        EXPECT_EQ(decode_issuer_hello(bad).error(), DeviceTrustError::InvalidCanonicalObject);
}

TEST(TargetHello, EncodesEveryFieldAtItsOffset) {
    // The size is 3 + 2 * 16 + 2 * 32 = 99 bytes. Both ids and both hashes are neighbours of equal
    // size, so only the distinct fills tell them apart.
    const TargetHello h{filled_id(0x21), filled_id(0x22), filled<32>(0x23), filled<32>(0x24)};
    const Bytes b = encode_target_hello(h);
    ASSERT_EQ(b.size(), 99u);
    EXPECT_EQ(field(b, 0, 1), "02");
    EXPECT_EQ(field(b, 1, 2), "0001");
    EXPECT_EQ(field(b, 3, 16), rep("21", 16));
    EXPECT_EQ(field(b, 19, 16), rep("22", 16));
    EXPECT_EQ(field(b, 35, 32), rep("23", 32));
    EXPECT_EQ(field(b, 67, 32), rep("24", 32));
    EXPECT_EQ(decode_target_hello(b), h);

    Bytes wrong_tag = b;
    wrong_tag[0] = 1;
    Bytes longer = b;
    longer.push_back(0);
    for (const Bytes& bad : {wrong_tag, longer})
        EXPECT_EQ(decode_target_hello(bad).error(), DeviceTrustError::InvalidCanonicalObject);
}

TEST(LinkTranscript, EncodesEveryFieldAtItsOffset) {
    // Fields are set by name here, so this test fixes the encoding order independently of the
    // order in which the struct declares them. Unlike the hellos, the transcript has no leading
    // tag: it begins with the version at offset 0.
    LinkTranscript t;
    t.account_id = filled_id(0x31);
    t.link_id = filled_id(0x32);
    t.capability_hash = filled<32>(0x33);
    t.issuer_device_id = filled_id(0x34);
    t.issuer_bundle_hash = filled<32>(0x35);
    t.target_device_id = filled_id(0x36);
    t.target_bundle_hash = filled<32>(0x37);
    t.noise_handshake_hash = filled<32>(0x38);
    t.trust_sequence = 0x0102030405060708ull;
    t.trust_head_hash = filled<32>(0x39);
    t.revocation_epoch = 0x1112131415161718ull;
    t.origin_hash = filled<32>(0x3a);
    t.expires_at_ms = 0x2122232425262728ull;
    const Bytes b = encode_link_transcript(t);
    ASSERT_EQ(b.size(), 282u);
    EXPECT_EQ(field(b, 0, 2), "0001");
    EXPECT_EQ(field(b, 2, 16), rep("31", 16));
    EXPECT_EQ(field(b, 18, 16), rep("32", 16));
    EXPECT_EQ(field(b, 34, 32), rep("33", 32));
    EXPECT_EQ(field(b, 66, 16), rep("34", 16));
    EXPECT_EQ(field(b, 82, 32), rep("35", 32));
    EXPECT_EQ(field(b, 114, 16), rep("36", 16));
    EXPECT_EQ(field(b, 130, 32), rep("37", 32));
    EXPECT_EQ(field(b, 162, 32), rep("38", 32));
    EXPECT_EQ(field(b, 194, 8), "0102030405060708");
    EXPECT_EQ(field(b, 202, 32), rep("39", 32));
    EXPECT_EQ(field(b, 234, 8), "1112131415161718");
    EXPECT_EQ(field(b, 242, 32), rep("3a", 32));
    EXPECT_EQ(field(b, 274, 8), "2122232425262728");
    // The hash covers the whole 282-byte encoding, so a difference in any field gives the two
    // sides different transcript hashes.
    EXPECT_EQ(link_transcript_hash(t), labeled_hash(labels::kLinkTranscript, {b}));
}

TEST(NoisePrologue, EncodesLabelVersionAndBindings) {
    const Bytes b = noise_prologue(filled_id(0x41), filled<32>(0x42), filled<32>(0x43));
    ASSERT_EQ(b.size(), 104u);
    // The label is preceded by its length as a big-endian 16-bit number: 0x0014 is 20, the number
    // of characters in the label. The version therefore starts at 2 + 20 = 22, and the three
    // arguments follow it in call order.
    EXPECT_EQ(field(b, 0, 2), "0014");
    EXPECT_EQ(field(b, 2, 20), records::hex_encode(as_bytes("VELK1/noise-prologue")));
    EXPECT_EQ(field(b, 22, 2), "0001");
    EXPECT_EQ(field(b, 24, 16), rep("41", 16));
    EXPECT_EQ(field(b, 40, 32), rep("42", 32));
    EXPECT_EQ(field(b, 72, 32), rep("43", 32));
}

}  // namespace
}  // namespace quoralin::device_trust

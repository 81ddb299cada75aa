/*
 * Pins the bytes of link messages and of the transport frames around them, and the error each kind
 * of damage gives. A message is a 51-byte head, holding version, link id, transcript hash and
 * kind, followed by a body whose length depends on the kind. A frame puts 13 bytes before it:
 * type, sequence number and payload length. The tests build a message, wrap it in a frame and open
 * it again, with one shared link id and transcript as the expected context. The last test covers
 * the two hashes that the target and the issuer sign during linking.
 */
#include "quoralin/device_trust/link_frames.hpp"

#include <gtest/gtest.h>

#include "quoralin/device_trust/labeled_hash.hpp"
#include "test_support.hpp"
#include "trust_fixtures.hpp"

namespace quoralin::device_trust {
namespace {

using testing::field;
using testing::filled;
using testing::filled_id;
using testing::rep;

const Uuid kLink = filled_id(0x1e);
const Hash32 kTranscript = filled<32>(0x7c);

// The expected sizes are the 51-byte head plus the body: a credential message has 32 key bytes and
// an 8-byte number, so 51 + 40 = 91, and an admit notice has two hashes and a number, so 51 + 72 =
// 123. Every fill byte within a case differs, so swapped fields show up in the hex.
TEST(LinkMessage, EncodesHeadAndEachKindsBody) {
    struct Case {
        LinkMessageBody body;
        std::size_t size;
        std::string body_hex;
    };
    const Case cases[] = {
        {BootstrapCredentialMessage{filled<32>(0xc1), 0x0102030405060708ull}, 91, rep("c1", 32) + "0102030405060708"},
        {BootstrapAckMessage{filled<32>(0xa2)}, 83, rep("a2", 32)},
        {IssuerKeySetupMessage{filled<32>(0xb3), filled<32>(0xb4)}, 115, rep("b3", 32) + rep("b4", 32)},
        {TargetKeySetupMessage{filled<32>(0xd4), filled<32>(0xd5)}, 115, rep("d4", 32) + rep("d5", 32)},
        {AdmitNoticeMessage{filled<32>(0xe5), filled<32>(0xe6), 4}, 123,
         rep("e5", 32) + rep("e6", 32) + "0000000000000004"},
    };
    for (const auto& c : cases) {
        const Bytes b = encode_link_message(c.body, kLink, kTranscript);
        const auto kind = link_message_kind(c.body);
        SCOPED_TRACE(int(kind));
        ASSERT_EQ(b.size(), c.size);
        EXPECT_EQ(field(b, 0, 2), "0001");
        EXPECT_EQ(field(b, 2, 16), rep("1e", 16));
        EXPECT_EQ(field(b, 18, 32), rep("7c", 32));
        // The kind sits after 2 version, 16 link and 32 transcript bytes, hence offset 50.
        EXPECT_EQ(b[50], kind);
        EXPECT_EQ(field(b, 51, c.size - 51), c.body_hex);
        auto back = decode_link_message(b);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->body, c.body);
        EXPECT_EQ(back->link_id, kLink);
        EXPECT_EQ(back->transcript_hash, kTranscript);

        Bytes longer = b;
        longer.push_back(0);
        EXPECT_FALSE(decode_link_message(longer));
        Bytes wrong_version = b;
        // The version is a big-endian 16-bit number, so index 1 is its low byte and this makes it
        // 2.
        wrong_version[1] = 2;
        EXPECT_FALSE(decode_link_message(wrong_version));
    }
    // Kind 6 passes frame checks but has no message form.
    Bytes six = encode_link_message(BootstrapAckMessage{}, kLink, kTranscript);
    six[50] = 6;
    EXPECT_EQ(decode_link_message(six).error(), DeviceTrustError::InvalidCanonicalObject);
}

// Wraps a payload that is expected to be valid. ASSERT cannot be used in a function that returns a
// value, so a failure is recorded with EXPECT and an empty frame comes back.
Bytes frame_of(std::uint8_t type, std::uint64_t seq, const Bytes& payload) {
    auto f = encode_transport_frame(type, seq, payload);
    EXPECT_TRUE(f);
    return f.value_or(Bytes{});
}

TEST(TransportFrame, WritesTheHeadAndRefusesBadInput) {
    const Bytes msg = encode_link_message(BootstrapAckMessage{filled<32>(1)}, kLink, kTranscript);
    const Bytes f = frame_of(2, 2, msg);
    ASSERT_EQ(f.size(), 13 + msg.size());
    EXPECT_EQ(field(f, 0, 1), "02");
    EXPECT_EQ(field(f, 1, 8), "0000000000000002");
    // 0x53 is 83, the size of an ack message; the length field counts the payload without the 13
    // frame bytes.
    EXPECT_EQ(field(f, 9, 4), "00000053");
    EXPECT_EQ(field(f, 13, msg.size()), records::hex_encode(msg));

    // Both upper limits at once: type 6 and 65536 payload bytes still pass. The payload is all
    // zeros, so the encoder does not ask for a well-formed message.
    EXPECT_TRUE(encode_transport_frame(6, 1, Bytes(65536)));
    // Each case breaks one limit and keeps the others: type below 1, type above 6, sequence 0, and
    // one byte too many.
    for (auto [type, seq, size] : {std::tuple{0, 1, 10}, {7, 1, 10}, {1, 0, 10}, {1, 1, 65537}})
        EXPECT_EQ(encode_transport_frame(static_cast<std::uint8_t>(type), static_cast<std::uint64_t>(seq),
                                         Bytes(static_cast<std::size_t>(size)))
                      .error(),
                  DeviceTrustError::InvalidCanonicalObject);
}

TEST(OpenLinkFrame, ChecksLengthTypeAndContextInOrder) {
    const Bytes msg = encode_link_message(IssuerKeySetupMessage{filled<32>(1), filled<32>(2)}, kLink, kTranscript);
    const Bytes good = frame_of(3, 3, msg);
    auto opened = open_link_frame(3, 3, kLink, kTranscript, good);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, msg);

    constexpr auto canon = DeviceTrustError::InvalidCanonicalObject;
    constexpr auto type = DeviceTrustError::TransportTypeMismatch;
    constexpr auto context = DeviceTrustError::TransportContextMismatch;

    // 64 bytes (a bare message head) passes the length check; 63 does not.
    Bytes head_only(msg.begin(), msg.begin() + 51);
    // 13 frame bytes and 51 head bytes make 64. The message has no body, yet it opens, so a
    // successful open says nothing about the body.
    const Bytes min_frame = frame_of(3, 3, head_only);
    ASSERT_EQ(min_frame.size(), 64u);
    EXPECT_TRUE(open_link_frame(3, 3, kLink, kTranscript, min_frame));
    EXPECT_EQ(open_link_frame(3, 3, kLink, kTranscript, ByteView(min_frame).first(63)).error(), canon);

    // Each copy damages one field. Index 12 is the low byte of the length, so 115 becomes 114.
    // From 13 on the offsets are those of the message: +50 is the kind, +2 the first link byte,
    // +18 + 31 the last transcript byte, and 14 the low byte of the version.
    Bytes wrong_len_field = good;
    wrong_len_field[12] ^= 1;
    Bytes kind_differs = good;
    kind_differs[13 + 50] = 4;
    Bytes foreign_link = good;
    foreign_link[13 + 2] ^= 1;
    Bytes foreign_transcript = good;
    foreign_transcript[13 + 18 + 31] ^= 1;
    Bytes bad_version = good;
    bad_version[14] = 2;

    struct Case {
        const char* name;
        std::uint8_t type;
        std::uint64_t seq;
        Bytes frame;
        DeviceTrustError error;
    };
    // An expected type or sequence out of range is refused as non-canonical even though the frame
    // itself is good. The oversized frame has 13 + 65536 + 1 bytes, and its type byte 0 also
    // differs from 3, so the canonical error shows that length is judged before type.
    const Case cases[] = {
        {"expected type 0", 0, 3, good, canon},
        {"expected type 7", 7, 3, good, canon},
        {"expected sequence 0", 3, 0, good, canon},
        {"other sequence", 3, 5, good, canon},
        {"length field", 3, 3, wrong_len_field, canon},
        {"oversized", 3, 3, Bytes(65550), canon},
        {"frame type differs", 4, 3, good, type},
        {"message kind differs", 3, 3, kind_differs, type},
        {"foreign link", 3, 3, foreign_link, context},
        {"foreign transcript", 3, 3, foreign_transcript, context},
        {"message version", 3, 3, bad_version, context},
    };
    for (const auto& c : cases) {
        auto r = open_link_frame(c.type, c.seq, kLink, kTranscript, c.frame);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

TEST(LinkProofs, PopVerifiesUnderTheTargetsBundleKey) {
    const auto target = testing::TestDevice::make(9);
    const auto other = testing::TestDevice::make(10);
    const Hash32 bundle = bundle_hash(target.bundle());
    const Hash32 pop_hash = target_pop_hash(kTranscript, bundle);
    EXPECT_EQ(pop_hash, labeled_hash(labels::kTargetPop, {kTranscript, bundle}));
    const Signature64 pop = testing::sign_bytes(target, pop_hash);
    EXPECT_TRUE(verify_target_pop(kTranscript, bundle, pop, target.bundle()));
    // The signature and both hashes are still the matching ones; only the bundle that supplies the
    // verifying key has changed.
    EXPECT_EQ(verify_target_pop(kTranscript, bundle, pop, other.bundle()).error(),
              DeviceTrustError::InvalidTransitionSignature);
    Hash32 other_transcript = kTranscript;
    other_transcript[0] ^= 1;
    EXPECT_FALSE(verify_target_pop(other_transcript, bundle, pop, target.bundle()));

    const Hash32 head = filled<32>(0x33);
    // The possession signature is part of the approval's input, so an approval belongs to that one
    // signature, transcript and trust head.
    EXPECT_EQ(issuer_approval_hash(kTranscript, pop, head), labeled_hash(labels::kIssuerApproval, {kTranscript, pop, head}));
}

}  // namespace
}  // namespace quoralin::device_trust

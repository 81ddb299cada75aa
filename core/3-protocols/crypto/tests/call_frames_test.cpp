/*
 * Tests call keys and the sealed audio frames made with them: key lifetime at the edges of the
 * clock, the exact associated data, the accepted frame sizes, and which error each kind of bad
 * input gives. The expected texts also fix the order of the checks, since some inputs are wrong in
 * two ways.
 */
#include <gtest/gtest.h>

#include <limits>

#include <quoralin/records/encoding.hpp>

#include "quoralin/crypto/call_frames.hpp"

namespace quoralin::crypto {
namespace {

const records::Uuid kCallConv = *records::Uuid::parse("11111111-2222-4333-8444-555555555555");
const records::Uuid kA = *records::Uuid::parse("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
const records::Uuid kB = *records::Uuid::parse("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");

std::string call_error_of(const auto& r) { return r ? std::string("<ok>") : r.error().message(); }

TEST(CallKey, FreshKeyAndClock) {
    // A clock before zero is raised to 0, and the expiry follows from the raised value: 0 + 60000.
    auto key = create_call_key(kCallConv, [] { return std::int64_t{-5}; });
    EXPECT_EQ(key.version, 1);
    EXPECT_EQ(key.conversation_id, kCallConv);
    EXPECT_EQ(key.issued_at_ms, 0);
    EXPECT_EQ(key.expires_at_ms, 60000);
    // 32 bytes are 256 bits, which take 43 base64 characters without padding.
    EXPECT_EQ(key.key.size(), 43u);
    EXPECT_EQ(records::base64_decode_unpadded(key.key)->size(), 32u);
    // Adding 60000 to a time 10 below the maximum would overflow, so the expiry stops at the
    // maximum.
    auto late = create_call_key(kCallConv, [] { return std::numeric_limits<std::int64_t>::max() - 10; });
    EXPECT_EQ(late.expires_at_ms, std::numeric_limits<std::int64_t>::max());
    EXPECT_NE(create_call_key(kCallConv).call_id, create_call_key(kCallConv).call_id);
}

TEST(CallFrames, AadIsCompactAndFixedLength) {
    const auto aad = call_frame_aad({1, records::Uuid::random_v4(), kCallConv, kA, 7});
    const std::string text(aad.begin(), aad.end());
    // Three 36-character ids make 108, and the names, punctuation and one-digit version and
    // sequence make the other 82.
    EXPECT_EQ(text.size(), 190u);
    EXPECT_EQ(text.rfind("{\"version\":1,\"call_id\":\"", 0), 0u);
    EXPECT_NE(text.find("\",\"sender_device_id\":\"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa\",\"sequence\":7}"), std::string::npos);
}

TEST(CallFrames, SealAndOpen) {
    const auto key = create_call_key(kCallConv);
    struct Case {
        std::size_t length;
        bool ok;
    };
    // 32770 is even, so it fails on size alone, while 1 and 3 fail on alignment.
    for (const Case c : {Case{2, true}, Case{32768, true}, Case{1, false}, Case{3, false}, Case{32770, false}, Case{0, false}}) {
        const Bytes plain(c.length, 0x42);
        auto frame = encrypt_call_frame(key, kA, 9, plain);
        if (!c.ok) {
            EXPECT_EQ(call_error_of(frame), "call PCM frame must contain 2..=32768 aligned bytes") << c.length;
            continue;
        }
        ASSERT_TRUE(frame);
        // The frame starts with the 8-byte sequence, which leaves 16 bytes beyond the plaintext.
        EXPECT_EQ(frame->size(), c.length + 24);
        // Opening keeps no record of frames seen, so the same frame opens a second time.
        for (int twice = 0; twice < 2; ++twice) {
            auto opened = decrypt_call_frame(key, kA, *frame);
            ASSERT_TRUE(opened) << call_error_of(opened);
            EXPECT_EQ(opened->sequence, 9u);
            EXPECT_EQ(opened->plaintext, plain);
        }
    }
}

TEST(CallFrames, OpenRefusals) {
    const auto key = create_call_key(kCallConv);
    // Eight different bytes in the sequence show that it is written most significant byte first.
    const Bytes frame = *encrypt_call_frame(key, kA, 0x0102030405060708ull, Bytes(10, 1));
    EXPECT_EQ(frame[0], 0x01);
    EXPECT_EQ(frame[7], 0x08);
    EXPECT_EQ(call_error_of(decrypt_call_frame(key, kB, frame)), "authenticate call frame");
    // The sequence travels in the clear, yet changing a bit in any of its 8 bytes must fail
    // authentication.
    for (std::size_t i = 0; i < 8; ++i) {
        Bytes changed = frame;
        changed[i] ^= 0x80;
        EXPECT_EQ(call_error_of(decrypt_call_frame(key, kA, changed)), "authenticate call frame") << i;
    }
    auto bad_key = key;
    bad_key.key = "not a key";
    // The length is checked before the key is decoded, so the bad key is not what gets reported.
    // 25 bytes is one short of the smallest frame, 24 + 2; at 26 the frame reaches authentication.
    EXPECT_EQ(call_error_of(decrypt_call_frame(bad_key, kA, Bytes(25, 0))), "unsupported or truncated call frame");
    EXPECT_EQ(call_error_of(decrypt_call_frame(key, kA, Bytes(26, 0))), "authenticate call frame");
    bad_key.key = key.key + "=";
    EXPECT_EQ(call_error_of(decrypt_call_frame(bad_key, kA, frame)), "decode call key");
    EXPECT_EQ(call_error_of(encrypt_call_frame(bad_key, kA, 1, Bytes(2, 0))), "decode call key");
    bad_key.key = records::base64_encode_unpadded(Bytes(31, 1));
    EXPECT_EQ(call_error_of(decrypt_call_frame(bad_key, kA, frame)), "call key must contain exactly 32 bytes");
    auto v2 = key;
    v2.version = 2;
    // Sealing accepts a version 2 key record, but opening refuses it.
    auto sealed_v2 = encrypt_call_frame(v2, kA, 1, Bytes(2, 0));
    ASSERT_TRUE(sealed_v2);
    EXPECT_EQ(call_error_of(decrypt_call_frame(v2, kA, *sealed_v2)), "unsupported or truncated call frame");
    // The version 2 frame's data names 2, so even a version 1 record cannot open it.
    EXPECT_EQ(call_error_of(decrypt_call_frame(key, kA, *sealed_v2)), "authenticate call frame");
}

}  // namespace
}  // namespace quoralin::crypto

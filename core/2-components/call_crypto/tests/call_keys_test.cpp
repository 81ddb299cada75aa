// Call keys and sealed call frames: sizes, the sender and header bound into each frame, the key
// record's version, the authenticated data, and a frame rebuilt independently from libsodium.
#include <gtest/gtest.h>

#include <sodium.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <quoralin/records/encoding.hpp>

#include "quoralin/call_crypto/call_keys.hpp"

namespace quoralin::crypto {
namespace {

using records::Uuid;
using Bytes = std::vector<std::uint8_t>;

// Dereferences the parse result without a check, so it is only for well-formed literals.
Uuid id(const char* text) { return *Uuid::parse(text); }

const Uuid kConversation = id("0f4d1c2e-3a4b-4c5d-8e6f-708192a3b4c5");
const Uuid kAlice = id("a1a1a1a1-0000-4000-8000-000000000001");
const Uuid kBob = id("b2b2b2b2-0000-4000-8000-000000000002");

// A deterministic record, so that expected frames can be computed and separate calls give equal
// keys. The raw bytes run 1, 8, 15 up to 218 without repeating, which makes a shifted or shortened
// key show up.
records::CallOfferContent fixed_key() {
    records::CallOfferContent k;
    k.version = 1;
    k.call_id = id("c0ffee00-1111-4222-8333-444455556666");
    k.conversation_id = kConversation;
    std::array<std::uint8_t, 32> raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 1);
    k.key = records::base64_encode_unpadded(raw);
    k.issued_at_ms = 1'700'000'000'000;
    k.expires_at_ms = k.issued_at_ms + 60000;
    return k;
}

// Counts up from 0 and wraps after 255, so content is predictable at each length.
Bytes plain(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}

TEST(CallKey, FreshKeyRecords) {
    const auto a = create_call_key(kConversation);
    const auto b = create_call_key(kConversation);
    EXPECT_EQ(a.version, 1);
    EXPECT_EQ(a.conversation_id, kConversation);
    EXPECT_NE(a.call_id, b.call_id);
    EXPECT_NE(a.key, b.key);
    EXPECT_EQ(a.call_id.bytes()[6] >> 4, 4);  // version 4
    // 32 bytes are 256 bits, which takes 43 base64 characters of 6 bits; padding would make it 44.
    EXPECT_EQ(a.key.size(), 43u);
    ASSERT_TRUE(records::base64_decode_unpadded(a.key));
    EXPECT_EQ(records::base64_decode_unpadded(a.key)->size(), 32u);
    EXPECT_EQ(a.expires_at_ms - a.issued_at_ms, 60000);

    using namespace std::chrono;
    // A day before the epoch is a negative time; it is raised to 0 first and the lifetime added
    // afterwards, hence the expiry of 60000.
    const auto before_epoch = create_call_key(kConversation, system_clock::time_point(-hours(24)));
    EXPECT_EQ(before_epoch.issued_at_ms, 0);
    EXPECT_EQ(before_epoch.expires_at_ms, 60000);
    const auto at = create_call_key(kConversation, system_clock::time_point(milliseconds(1'234'567)));
    EXPECT_EQ(at.issued_at_ms, 1'234'567);
}

TEST(CallFrame, PlaintextSizes) {
    const auto key = fixed_key();
    // Both ends of the allowed range, with even sizes between them.
    for (std::size_t n : {2u, 4u, 30002u, 32768u}) {
        auto frame = encrypt_call_frame(key, kAlice, 1, plain(n));
        ASSERT_TRUE(frame) << n << ": " << frame.error().full();
        EXPECT_EQ(frame->size(), n + 24);
        auto opened = decrypt_call_frame(key, kAlice, *frame);
        ASSERT_TRUE(opened) << n;
        EXPECT_EQ(opened->plaintext, plain(n));
    }
    // Empty, odd on either side of the minimum, odd just under the maximum, and even but over it:
    // 32770 passes the parity rule and fails on size alone.
    for (std::size_t n : {0u, 1u, 3u, 32767u, 32770u}) {
        auto frame = encrypt_call_frame(key, kAlice, 1, plain(n));
        ASSERT_FALSE(frame) << n;
        EXPECT_EQ(frame.error().message(), "call PCM frame must contain 2..=32768 aligned bytes");
    }
}

TEST(CallFrame, FrameLayoutMatchesAnIndependentSeal) {
    // Rebuilt here from the primitives: the peer on the other end does exactly this.
    const auto key = fixed_key();
    // The bytes of this number are 1 to 8 in big-endian order, so a reversed or shifted sequence
    // cannot match the i + 1 loops below.
    const std::uint64_t seq = 0x0102030405060708ULL;
    const Bytes pt = plain(10);
    auto frame = encrypt_call_frame(key, kAlice, seq, pt);
    ASSERT_TRUE(frame);

    // Sealing has already initialised the library, and a repeated call returns 1 instead of 0, so
    // the check is for not negative.
    ASSERT_GE(sodium_init(), 0);
    const std::string label = "quoralin-call-nonce-v1";
    Bytes digest_input(label.begin(), label.end());
    digest_input.insert(digest_input.end(), key.call_id.bytes().begin(), key.call_id.bytes().end());
    digest_input.insert(digest_input.end(), kAlice.bytes().begin(), kAlice.bytes().end());
    std::array<std::uint8_t, 32> digest{};
    // Calls libsodium's hash directly instead of primitives::sha256, so the expected nonce does
    // not depend on the helper used by the code under test.
    crypto_hash_sha256(digest.data(), digest_input.data(), digest_input.size());
    std::array<std::uint8_t, 24> nonce{};
    std::copy_n(digest.begin(), 16, nonce.begin());
    for (int i = 0; i < 8; ++i) nonce[16 + i] = static_cast<std::uint8_t>(i + 1);
    // Written out by hand instead of calling call_frame_aad, so a change to key order, spacing or
    // number form breaks this test. The final number is seq in decimal.
    const std::string aad = "{\"version\":1,\"call_id\":\"c0ffee00-1111-4222-8333-444455556666\",\"conversation_id\":"
                            "\"0f4d1c2e-3a4b-4c5d-8e6f-708192a3b4c5\",\"sender_device_id\":"
                            "\"a1a1a1a1-0000-4000-8000-000000000001\",\"sequence\":72623859790382856}";
    const auto raw_key = *records::base64_decode_unpadded(key.key);
    // 8 sequence bytes, 10 of ciphertext and 16 of tag: 34 in all.
    Bytes expected(8 + pt.size() + 16);
    for (int i = 0; i < 8; ++i) expected[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 1);
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(expected.data() + 8, &n, pt.data(), pt.size(),
                                               reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nullptr,
                                               nonce.data(), raw_key.data());
    EXPECT_EQ(*frame, expected);
    auto opened = decrypt_call_frame(key, kAlice, expected);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->sequence, seq);
}

TEST(CallFrame, SenderHeaderAndBodyAreBound) {
    const auto key = fixed_key();
    // The frame is 64 bytes: sequence at 0 to 7, ciphertext at 8 to 47, tag at 48 to 63.
    const auto frame = *encrypt_call_frame(key, kAlice, 7, plain(40));
    // Bob's id as the sender: another nonce and other authenticated data.
    auto swapped = decrypt_call_frame(key, kBob, frame);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().message(), "authenticate call frame");
    // Covers the first, a middle and the last sequence byte, two ciphertext bytes, and the last
    // tag byte. All must give the same error, so a caller cannot tell which part was altered.
    for (std::size_t at : {std::size_t{0}, std::size_t{3}, std::size_t{7}, std::size_t{8}, std::size_t{30}, frame.size() - 1}) {
        auto flipped = frame;
        flipped[at] ^= 0x01;
        auto r = decrypt_call_frame(key, kAlice, flipped);
        ASSERT_FALSE(r) << at;
        EXPECT_EQ(r.error().message(), "authenticate call frame") << at;
    }
    auto other_conversation = key;
    // Any other id would do. The conversation is not part of the nonce, so this failure comes from
    // the authenticated data alone.
    other_conversation.conversation_id = kBob;
    EXPECT_FALSE(decrypt_call_frame(other_conversation, kAlice, frame));

    // No replay state: the same frame opens again, alike.
    auto first = decrypt_call_frame(key, kAlice, frame);
    auto second = decrypt_call_frame(key, kAlice, frame);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->sequence, 7u);
    EXPECT_EQ(first->sequence, second->sequence);
    EXPECT_EQ(first->plaintext, second->plaintext);
}

// Sealing copies the record's version into the authenticated data, while opening accepts version 1
// only and refuses others before the cipher runs.
TEST(CallFrame, VersionTwoSealsButNeverOpens) {
    auto v2 = fixed_key();
    v2.version = 2;
    auto frame = encrypt_call_frame(v2, kAlice, 1, plain(8));
    ASSERT_TRUE(frame);
    auto as_v2 = decrypt_call_frame(v2, kAlice, *frame);
    ASSERT_FALSE(as_v2);
    EXPECT_EQ(as_v2.error().message(), "unsupported or truncated call frame");
    // Its authenticated data carried 2, so the same frame under version 1 fails the tag.
    auto as_v1 = decrypt_call_frame(fixed_key(), kAlice, *frame);
    ASSERT_FALSE(as_v1);
    EXPECT_EQ(as_v1.error().message(), "authenticate call frame");
}

TEST(CallFrame, TruncatedFramesAndBadKeys) {
    auto bad_key = fixed_key();
    bad_key.key = "not base64!";
    // Too short is told before the key is even looked at.
    auto short_frame = decrypt_call_frame(bad_key, kAlice, Bytes(25));
    ASSERT_FALSE(short_frame);
    EXPECT_EQ(short_frame.error().message(), "unsupported or truncated call frame");
    // 26 zero bytes are just long enough to pass the size check, so the refusal now comes from the
    // tag.
    auto at_minimum = decrypt_call_frame(fixed_key(), kAlice, Bytes(26));
    ASSERT_FALSE(at_minimum);
    EXPECT_EQ(at_minimum.error().message(), "authenticate call frame");

    struct Case {
        std::string key;
        const char* error;
    };
    const auto good = fixed_key().key;
    // The first three fail while decoding. The last two are valid base64 of 31 and 33 bytes, so
    // they reach the length check. In the second, the 43rd character carries only 4 key bits and
    // its low 2 bits must be zero; B sets one of them.
    const Case cases[] = {
        {good + "=", "decode call key"},                      // 44 characters with padding
        {good.substr(0, 42) + "B", "decode call key"},        // stray bits in the last character
        {"not base64!", "decode call key"},
        {records::base64_encode_unpadded(plain(31)), "call key must contain exactly 32 bytes"},
        {records::base64_encode_unpadded(plain(33)), "call key must contain exactly 32 bytes"},
    };
    for (const auto& c : cases) {
        auto k = fixed_key();
        k.key = c.key;
        auto sealed = encrypt_call_frame(k, kAlice, 1, plain(2));
        ASSERT_FALSE(sealed) << c.key;
        EXPECT_EQ(sealed.error().message(), c.error) << c.key;
        // 30 bytes clear the minimum of 26, so the key is decoded and its error is reported before
        // any tag check.
        auto opened = decrypt_call_frame(k, kAlice, Bytes(30));
        ASSERT_FALSE(opened) << c.key;
        EXPECT_EQ(opened.error().message(), c.error) << c.key;
    }
}

TEST(CallFrame, AuthenticatedDataIsFixedLengthCompactJson) {
    // The ids are random because their text is 36 characters whatever the value; only the version
    // and sequence digits can change the length.
    const std::string aad = call_frame_aad({1, Uuid::random_v4(), Uuid::random_v4(), Uuid::random_v4(), 7});
    EXPECT_EQ(aad.size(), 190u);
    EXPECT_EQ(aad.rfind("{\"version\":1,\"call_id\":\"", 0), 0u);
    EXPECT_NE(aad.find("\",\"sequence\":7}"), std::string::npos);
    // 255 has two digits more than 1, and the largest sequence has 20 digits, 19 more than 7.
    EXPECT_EQ(call_frame_aad({255, kConversation, kConversation, kAlice, UINT64_MAX}).size(), 190u + 2 + 19);
}

}  // namespace
}  // namespace quoralin::crypto

/*
 * Checks the unpadded base64url codec and the fixed-length field decoders built on it. Round trips
 * come first, then the text lengths that other code can count on, then the inputs each layer must
 * refuse. The field decoders add a length rule and their own error text on top of the plain
 * decoder.
 */
#include "quoralin/device_trust/base64url.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace quoralin::device_trust {
namespace {

using records::base64url_encode;

// Data grows by one byte per round, from 0 to 11 bytes, so each remainder modulo 3 comes up four
// times.
TEST(Base64url, RoundTripsEveryTailLength) {
    Bytes data;
    for (int n = 0; n < 12; ++n) {
        const std::string text = base64url_encode(data);
        EXPECT_EQ(text.find('='), std::string::npos);
        auto back = records::base64url_decode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, data);
        data.push_back(static_cast<std::uint8_t>(0xf0 + n));
    }
    // The bits of fb ff split into 62, 63 and 60, which hits both URL-specific characters.
    EXPECT_EQ(base64url_encode(testing::hex("fbff")), "-_8");
}

TEST(Base64url, EncodedLengthsOfTheProtocolsBinaryFields) {
    EXPECT_EQ(base64url_encode(Bytes(279, 0xa5)).size(), 372u);  // transition body
    EXPECT_EQ(base64url_encode(Bytes(64, 0xa5)).size(), 86u);    // signature
    EXPECT_EQ(base64url_encode(Bytes(114, 0xa5)).size(), 152u);  // delivery key bundle
    EXPECT_EQ(base64url_encode(Bytes(32, 0xa5)).size(), 43u);    // hashes
}

// "AB" and "AAB" have valid lengths but leave non-zero bits after the last whole byte, so
// accepting them would give one value two spellings.
TEST(Base64url, DecoderIsStrict) {
    for (std::string_view bad : {"AA==", "AAA=", "+w", "/w", "A", "AB", "AAB", "AA AA", "AA\n"})
        EXPECT_FALSE(records::base64url_decode(bad)) << bad;
    EXPECT_TRUE(records::base64url_decode("AA"));
    EXPECT_TRUE(records::base64url_decode("AAA"));
    EXPECT_TRUE(records::base64url_decode(""));
}

TEST(BinaryField, DemandsExactLengthAndCanonicalText) {
    const Bytes value(32, 0x5a);
    const std::string text = base64url_encode(value);
    auto ok = device_trust::decode_base64url_field(text, 32);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, value);
    auto hash = device_trust::decode_hash32(text);
    ASSERT_TRUE(hash);
    EXPECT_EQ(Bytes(hash->begin(), hash->end()), value);

    // The text itself decodes, so only the length check can refuse it.
    auto wrong_length = device_trust::decode_base64url_field(text, 31);
    ASSERT_FALSE(wrong_length);
    EXPECT_EQ(wrong_length.error().message(), "non-canonical binary field");
    EXPECT_EQ(device_trust::decode_hash32(base64url_encode(Bytes(31, 1))).error().message(),
              "non-canonical binary field");

    for (const std::string& bad : {text + "=", "+" + text.substr(1), "/" + text.substr(1),
                                   text.substr(0, 42) + "B"}) {  // last char carries non-zero unused bits
        auto r = device_trust::decode_hash32(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), "invalid unpadded base64url") << bad;
        EXPECT_EQ(r.error().chain().size(), 2u);
    }
}

}  // namespace
}  // namespace quoralin::device_trust

/*
 * Pins the exact text that the base64, base64url, hex and UUID helpers accept and produce.
 * Encoders are compared with fixed strings, and decoders are run on the same strings to show that
 * both directions agree. Refused input is checked by its error message, because the base64 and
 * base64url decoders word the same fault differently. The UUID tests go through `parse`,
 * `to_string` and `random_v4`, and expect the accepted spellings of an id to end up as one value.
 */
#include <quoralin/records/encoding.hpp>
#include <quoralin/records/uuid.hpp>

#include <gtest/gtest.h>

namespace rec = quoralin::records;

namespace {

rec::Bytes bytes(std::string_view s) { return rec::Bytes(s.begin(), s.end()); }

TEST(Base64, RfcVectorsInAllForms) {
    struct Case {
        const char* plain;
        const char* padded;
    };
    const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        auto b = bytes(c.plain);
        EXPECT_EQ(rec::base64_encode_padded(b), c.padded);
        std::string unpadded = c.padded;
        while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
        EXPECT_EQ(rec::base64_encode_unpadded(b), unpadded);
        EXPECT_EQ(*rec::base64_decode_padded(c.padded), b);
        EXPECT_EQ(*rec::base64_decode_unpadded(unpadded), b);
        // Decodes with the URL alphabet too, as none of these texts holds a `+` or `/`, the
        // characters in which the alphabets differ.
        EXPECT_EQ(*rec::base64url_decode(unpadded), b);
    }
    // These 24 bits split into the sextets 62, 63, 62, 63, the two values whose characters differ
    // between the alphabets.
    const rec::Bytes high = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(rec::base64_encode_padded(high), "+/+/");
    EXPECT_EQ(rec::base64url_encode(high), "-_-_");
    EXPECT_EQ(rec::base64_encode_padded(rec::Bytes{0, 1, 2}), "AAEC");
}

TEST(Base64, DecodersAreStrict) {
    EXPECT_EQ(rec::base64_decode_unpadded("Zg==").error().message(), "invalid unpadded base64");
    EXPECT_EQ(rec::base64_decode_unpadded("-_-_").error().message(), "invalid unpadded base64");
    // `Zh` carries 12 bits for one byte. The last four must be zero, but `h` is 33, binary 100001,
    // which leaves 0001; accepting it would give `f` a second spelling beside `Zg`.
    EXPECT_EQ(rec::base64_decode_unpadded("Zh").error().message(), "non-canonical base64");
    EXPECT_EQ(rec::base64_decode_padded("Zg").error().message(), "invalid padded base64");
    EXPECT_EQ(rec::base64_decode_padded("Z===").error().message(), "invalid padded base64");
    EXPECT_EQ(rec::base64_decode_padded("Zg=A").error().message(), "invalid padded base64");
    EXPECT_EQ(rec::base64url_decode("Zg==").error().message(), "invalid unpadded base64url");
    EXPECT_EQ(rec::base64url_decode("+/+/").error().message(), "invalid unpadded base64url");
    EXPECT_EQ(rec::base64url_decode("Z").error().message(), "invalid unpadded base64url");
    EXPECT_EQ(rec::base64url_decode("Zh").error().message(), "non-canonical binary field");
    EXPECT_EQ(rec::base64url_decode("Zm9v YmFy").error().message(), "invalid unpadded base64url");
    // 43 characters hold 258 bits, enough for 32 bytes with two left over; 42 hold 252, which
    // yields only 31 bytes.
    EXPECT_EQ(rec::base64url_decode_exact(std::string(43, 'A'), 32)->size(), 32u);
    EXPECT_EQ(rec::base64url_decode_exact(std::string(42, 'A'), 32).error().message(), "base64url value has invalid length");
}

TEST(Hex, LowerCaseOutEitherCaseIn) {
    EXPECT_EQ(rec::hex_encode(rec::Bytes{0x00, 0xab, 0xff}), "00abff");
    EXPECT_EQ(*rec::hex_decode("00ABff"), (rec::Bytes{0x00, 0xab, 0xff}));
    EXPECT_FALSE(rec::hex_decode("abc"));
    EXPECT_FALSE(rec::hex_decode("zz"));
}

TEST(UuidText, EveryFormAndCaseReadsAsTheSameId) {
    const auto id = rec::Uuid::parse("0123abcd-4567-89ef-0a1b-2c3d4e5f6789");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->to_string(), "0123abcd-4567-89ef-0a1b-2c3d4e5f6789");
    for (const char* form : {"0123ABCD-4567-89EF-0A1B-2C3D4E5F6789", "0123abcd456789ef0a1b2c3d4e5f6789",
                             "{0123abcd-4567-89ef-0a1b-2c3d4e5f6789}", "urn:uuid:0123abcd-4567-89ef-0a1b-2c3d4e5f6789"}) {
        auto other = rec::Uuid::parse(form);
        ASSERT_TRUE(other) << form;
        EXPECT_EQ(*other, *id) << form;
    }
}

// Text the fast hyphenated path turns down still gets the general parser's error.
TEST(UuidText, MalformedHyphenatedTextIsRefusedWithItsReason) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Character positions count from 1, while the group number counts from 0: the hyphen moved by
    // one place makes group 3 five digits long. With `+` in place of a hyphen the group count is
    // reported, not the odd character.
    for (const auto& c : {Case{"0123abcd-4567-89ef-0a1b-2c3d4e5f678g", "found `g` at 36"},
                          Case{"g123abcd-4567-89ef-0a1b-2c3d4e5f6789", "found `g` at 1"},
                          Case{"0123abcd-4567-89ef-0a1b2-c3d4e5f6789", "invalid group length in group 3"},
                          Case{"0123abcd+4567-89ef-0a1b-2c3d4e5f6789", "invalid group count: expected 5, found 4"},
                          Case{"0123abcd-4567-89ef-0a1b-2c3d4e5f67", "found 34"}}) {
        auto id = rec::Uuid::parse(c.text);
        ASSERT_FALSE(id) << c.text;
        EXPECT_NE(id.error().message().find(c.message), std::string::npos) << id.error().message();
    }
}

TEST(UuidText, RandomIsVersion4AndRoundTrips) {
    auto a = rec::Uuid::random_v4();
    auto b = rec::Uuid::random_v4();
    EXPECT_NE(a, b);
    std::string text = a.to_string();
    EXPECT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    // The variant bits are binary 10, so this digit can only be 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
    EXPECT_EQ(*rec::Uuid::parse(text), a);
    EXPECT_TRUE(rec::Uuid{}.is_nil());
    // A missing first hyphen leaves 35 characters, and the text is judged against the 32-digit
    // form.
    EXPECT_EQ(rec::Uuid::parse("5b1f0c3a9d7e-4f2a-8c6b-1d0e3f4a5b6c").error().message(),
              "invalid length: expected length 32 for simple format, found 35");
}

}  // namespace

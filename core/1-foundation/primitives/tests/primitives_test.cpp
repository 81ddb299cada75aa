/*
 * Checks the hashes, key derivation, CRC and random helpers against fixed expected values and
 * against each other. Small helpers build byte inputs and turn results into hex, so a mismatch
 * prints readably. Beyond the fixed values, the tests compare split input with whole input, probe
 * the limits of HKDF's expand step, and follow the streaming hash through restarts and a repeated
 * finish.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "quoralin/primitives/crc32c.hpp"
#include "quoralin/primitives/hkdf.hpp"
#include "quoralin/primitives/random.hpp"
#include "quoralin/primitives/sha256.hpp"

namespace quoralin::primitives {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The end is exclusive and an int, so range(0xb0, 0x100) can run through 0xff.
Bytes range(int from, int to) {
    Bytes out;
    for (int i = from; i < to; ++i) out.push_back(static_cast<std::uint8_t>(i));
    return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Writes the high half of each byte first, so 0xe3 becomes "e3".
std::string hex(ByteView bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }
    return out;
}

// One published vector of each primitive, so a change of library under any of them shows here.
TEST(KnownVectors, EachPrimitiveMatchesItsPublishedValue) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; each runs only
        // when the loop below reaches its case.
        std::string (*compute)();
        const char* expected;
    };
    const Case cases[] = {
        {"SHA-256 of nothing", [] { return hex(sha256({})); },
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"SHA-256 of abc", [] { return hex(sha256(text("abc"))); },
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"SHA-256 of 448 bits",
         [] { return hex(sha256(text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))); },
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"HMAC-SHA256 RFC 4231 case 2",
         [] { return hex(hmac_sha256(text("Jefe"), text("what do ya want for nothing?"))); },
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"HKDF RFC 5869 case 1",
         [] { return hex(hkdf_sha256(range(0x00, 0x0d), Bytes(22, 0x0b), range(0xf0, 0xfa), 42).value_or(Bytes{})); },
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"CRC-32C check value",
         [] {
             // Split with the most significant byte first, so the hex text reads like the number
             // itself.
             const std::uint32_t c = crc32c(text("123456789"));
             return hex(std::array<std::uint8_t, 4>{std::uint8_t(c >> 24), std::uint8_t(c >> 16), std::uint8_t(c >> 8),
                                                    std::uint8_t(c)});
         },
         "e3069283"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.compute(), c.expected) << c.name;
}

// The fields go ikm, salt, info, while the HKDF functions take the salt before the ikm; keep this
// in mind when adding a case.
struct HkdfVector {
    const char* name;
    Bytes ikm, salt, info;
    std::size_t length;
    const char* prk;
    const char* okm;
};

TEST(Hkdf, MatchesRfc5869Sha256Vectors) {
    const HkdfVector vectors[] = {
        {"case 1", Bytes(22, 0x0b), range(0x00, 0x0d), range(0xf0, 0xfa), 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"case 2", range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da327560"
         "0c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"case 3", Bytes(22, 0x0b), {}, {}, 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name);
        // The two steps are checked apart, so a failure shows which one is wrong; the combined
        // call must then give the same output.
        auto prk = hkdf_sha256_extract(v.salt, v.ikm);
        EXPECT_EQ(hex(prk), v.prk);
        auto okm = hkdf_sha256_expand(prk, v.info, v.length);
        ASSERT_TRUE(okm);
        EXPECT_EQ(hex(*okm), v.okm);
        EXPECT_EQ(hkdf_sha256(v.salt, v.ikm, v.info, v.length), okm);
    }
}

TEST(Hkdf, ExpandRefusesOversizedOutputAndShortKeys) {
    const Bytes prk(32, 0x11);
    // The longest output is 255 blocks of 32 bytes, 8160 in all; one byte more is refused.
    EXPECT_TRUE(hkdf_sha256_expand(prk, {}, 255 * 32));
    EXPECT_EQ(hkdf_sha256_expand(prk, {}, 255 * 32)->size(), 255u * 32u);
    EXPECT_FALSE(hkdf_sha256_expand(prk, {}, 255 * 32 + 1));
    EXPECT_FALSE(hkdf_sha256_expand(Bytes(31, 0x11), {}, 16));
    // A length of zero is valid and gives an empty vector, which is not the same as the nullopt of
    // a refusal.
    auto empty = hkdf_sha256_expand(prk, {}, 0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(Crc32c, MatchesCheckValueAndIscsiVectors) {
    struct Case {
        Bytes data;
        std::uint32_t crc;
    };
    Bytes descending = range(0, 32);
    std::reverse(descending.begin(), descending.end());
    const Case cases[] = {
        {text("123456789"), 0xE3069283u},
        {Bytes(32, 0x00), 0x8A9136AAu},
        {Bytes(32, 0xff), 0x62A8AB43u},
        {range(0, 32), 0x46DD794Eu},
        {descending, 0x113FDB5Cu},
        {{}, 0x00000000u},
    };
    // Empty input gives 0, since the starting value is complemented and then complemented straight
    // back.
    for (const auto& c : cases) EXPECT_EQ(crc32c(c.data), c.crc) << hex(c.data);
}

TEST(Crc32c, ExtendContinuesAFinishedPrefix) {
    const Bytes all = range(0, 200);
    // The cuts at 0 and 200 leave one side empty: the first extends the CRC of nothing, the last
    // adds no bytes and must return the prefix's CRC unchanged.
    for (std::size_t cut : {0u, 1u, 7u, 100u, 200u}) {
        auto head = std::span<const std::uint8_t>(all).first(cut);
        auto tail = std::span<const std::uint8_t>(all).subspan(cut);
        EXPECT_EQ(crc32c_extend(crc32c(head), tail), crc32c(all)) << cut;
    }
}

TEST(Sha256, StreamingEqualsOneShotOverEachStartedMessage) {
    const Bytes data = range(0, 255);
    Sha256 s;
    // The constructor has already begun a message, so these bytes are accepted and must vanish at
    // start().
    s.update(text("dropped by the next start"));
    // A cut at 64 falls on SHA-256's block boundary and one at 10 inside a block, while 0 and 255
    // pass an empty piece.
    for (std::size_t cut : {0u, 10u, 64u, 255u}) {
        ASSERT_TRUE(s.start());
        const ByteView all(data);
        s.update(all.first(cut)).update(all.subspan(cut));
        EXPECT_EQ(s.finish(), sha256(data)) << cut;
        EXPECT_EQ(s.failure(), "");
    }
    ASSERT_TRUE(s.start());
    s.update(text("abc"));
    EXPECT_EQ(s.finish(), sha256(text("abc")));
    EXPECT_EQ(s.finish(), std::nullopt) << "a finished message gives no second digest";
}

TEST(Random, FillsAndWipes) {
    std::array<std::uint8_t, 32> a{}, b{};
    random_bytes(a);
    random_bytes(b);
    // Two random 32-byte values agree with a chance of 1 in 2^256, so equality would mean the
    // buffers were not filled randomly.
    EXPECT_NE(a, b);
    secure_wipe(a);
    EXPECT_EQ(a, (std::array<std::uint8_t, 32>{}));
    // Checks only the upper bound, not how evenly the values are spread.
    for (int i = 0; i < 100; ++i) EXPECT_LT(random_uniform(7), 7u);
}

}  // namespace
}  // namespace quoralin::primitives

/*
 * Compares the HKDF, CRC-32C and SHA-256 helpers with published values and with each other. Each
 * split form, such as extract then expand or a CRC continued over a second piece, must agree with
 * its one-call form. The fixed values catch an error that both forms share.
 */
#include "quoralin/device_trust/crypto_util.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace quoralin::crypto_util {
namespace {

using device_trust::as_bytes;
using device_trust::Bytes;
using device_trust::testing::hex;

// The end is exclusive, so range(0xb0, 0x100) stops at 0xff.
Bytes range(int from, int to) {
    Bytes out;
    for (int i = from; i < to; ++i) out.push_back(static_cast<std::uint8_t>(i));
    return out;
}

// Inputs are raw bytes, while prk and okm are hex text because the results are hex-encoded before
// comparison.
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
    // Length 42 takes one full 32-byte block and 10 bytes of a second; 82 takes two full blocks
    // and 18 bytes of a third, so cutting the last block is covered as well.
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name);
        auto prk = hkdf_sha256_extract(v.salt, v.ikm);
        EXPECT_EQ(records::hex_encode(prk), v.prk);
        auto okm = hkdf_sha256_expand(prk, v.info, v.length);
        ASSERT_TRUE(okm);
        EXPECT_EQ(records::hex_encode(*okm), v.okm);
        EXPECT_EQ(hkdf_sha256(v.salt, v.ikm, v.info, v.length), okm);
    }
}

TEST(Hkdf, ExpandRefusesOversizedOutputAndShortKeys) {
    const Bytes prk(32, 0x11);
    // HKDF numbers its blocks with a single byte, which caps the output at 255 blocks, or 8160
    // bytes. One byte more must be refused, since the counter could not go on.
    EXPECT_TRUE(hkdf_sha256_expand(prk, {}, 255 * 32));
    EXPECT_EQ(hkdf_sha256_expand(prk, {}, 255 * 32)->size(), 255u * 32u);
    EXPECT_FALSE(hkdf_sha256_expand(prk, {}, 255 * 32 + 1));
    // A key one byte shorter than a SHA-256 digest is refused, while a requested length of zero
    // below is valid and gives empty output.
    EXPECT_FALSE(hkdf_sha256_expand(Bytes(31, 0x11), {}, 16));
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
        {Bytes(as_bytes("123456789").begin(), as_bytes("123456789").end()), 0xE3069283u},
        {Bytes(32, 0x00), 0x8A9136AAu},
        {Bytes(32, 0xff), 0x62A8AB43u},
        {range(0, 32), 0x46DD794Eu},
        {descending, 0x113FDB5Cu},
        {{}, 0x00000000u},
    };
    for (const auto& c : cases) EXPECT_EQ(crc32c(c.data), c.crc) << records::hex_encode(c.data);
}

TEST(Crc32c, ExtendContinuesAFinishedPrefix) {
    const Bytes all = range(0, 200);
    // The value passed on is a finished CRC, not an internal state. Cut 0 starts from the CRC of
    // nothing, which is 0, and cut 200 adds nothing and must return its input.
    for (std::size_t cut : {0u, 1u, 7u, 100u, 200u}) {
        auto head = std::span<const std::uint8_t>(all).first(cut);
        auto tail = std::span<const std::uint8_t>(all).subspan(cut);
        EXPECT_EQ(crc32c_extend(crc32c(head), tail), crc32c(all)) << cut;
    }
}

TEST(Sha256, StreamingEqualsOneShot) {
    const Bytes data = range(0, 255);
    Sha256 s;
    // Ten bytes do not fill a 64-byte SHA-256 block, so the second update has to continue a partly
    // filled one.
    s.update(std::span<const std::uint8_t>(data).first(10)).update(std::span<const std::uint8_t>(data).subspan(10));
    EXPECT_EQ(s.finish(), sha256(data));
    EXPECT_EQ(records::hex_encode(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quoralin::crypto_util

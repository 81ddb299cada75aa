/*
 * Pins the path from a link transcript to its printed words: five derived bytes are cut into eight
 * indices, each index picks a word from a list of 32, and the words are joined in two groups. The
 * derivation test rebuilds the five bytes itself with HKDF and turns them into words through
 * sas_words, so it leans on the index and word steps that the tests before it check.
 */
#include "quoralin/device_trust/sas.hpp"

#include <gtest/gtest.h>

#include <set>

#include "quoralin/primitives/hkdf.hpp"
#include "quoralin/device_trust/labeled_hash.hpp"
#include "test_support.hpp"

namespace quoralin::device_trust {
namespace {

using testing::filled;
using testing::filled_id;

using Indices = std::array<std::uint8_t, 8>;

TEST(Sas, CutsFortyBitsIntoFiveBitGroupsFromTheTop) {
    struct Case {
        std::array<std::uint8_t, 5> bytes;
        Indices indices;
    };
    // In bits the first row starts 00001000 01000010, which regroups as 00001 00001 00001 0, so
    // each index is 1. In the second row 0x80 sets just the top bit of the first group, hence 16.
    const Case cases[] = {
        {{0x08, 0x42, 0x10, 0x84, 0x21}, {1, 1, 1, 1, 1, 1, 1, 1}},
        {{0x80, 0x00, 0x00, 0x00, 0x00}, {16, 0, 0, 0, 0, 0, 0, 0}},
        {{0xff, 0xff, 0xff, 0xff, 0xff}, {31, 31, 31, 31, 31, 31, 31, 31}},
        // word 2 = last 3 bits of byte 0 then top 2 bits of byte 1; word 8 = low 5 bits of byte 4.
        {{0x07, 0xc0, 0x00, 0x00, 0x1f}, {0, 31, 0, 0, 0, 0, 0, 31}},
    };
    for (const auto& c : cases) EXPECT_EQ(sas_indices(c.bytes), c.indices) << records::hex_encode(c.bytes);
}

TEST(Sas, WordListIsThirtyTwoDistinctShortLowercaseWords) {
    const auto& list = sas_word_list();
    std::set<std::string_view> unique(list.begin(), list.end());
    EXPECT_EQ(unique.size(), 32u);
    for (auto w : list) {
        EXPECT_GE(w.size(), 3u) << w;
        EXPECT_LE(w.size(), 6u) << w;
        for (char c : w) EXPECT_TRUE(c >= 'a' && c <= 'z') << w;
    }
    // These bytes cut into eight indices of 1, so every word must be the list's second entry.
    const auto words = sas_words({0x08, 0x42, 0x10, 0x84, 0x21});
    for (auto w : words) EXPECT_EQ(w, list[1]);
}

// Gives each id and hash its own filler byte, so no two of them hold the same content.
LinkTranscript sample_transcript() {
    LinkTranscript t;
    t.account_id = filled_id(1);
    t.link_id = filled_id(2);
    t.capability_hash = filled<32>(3);
    t.issuer_device_id = filled_id(4);
    t.issuer_bundle_hash = filled<32>(5);
    t.target_device_id = filled_id(6);
    t.target_bundle_hash = filled<32>(7);
    t.noise_handshake_hash = filled<32>(8);
    t.trust_sequence = 3;
    t.trust_head_hash = filled<32>(9);
    t.revocation_epoch = 1;
    t.origin_hash = filled<32>(10);
    t.expires_at_ms = 1'700'000'120'000;
    return t;
}

TEST(Sas, DerivesFromTranscriptHashAndHandshakeHash) {
    const LinkTranscript t = sample_transcript();
    // The derivation spelled out: HKDF(salt = transcript hash, ikm = handshake hash, info, 5 bytes).
    const Hash32 th = link_transcript_hash(t);
    auto okm = primitives::hkdf_sha256(th, t.noise_handshake_hash, as_bytes("VELK1/link-sas"), 5);
    ASSERT_TRUE(okm);
    std::array<std::uint8_t, 5> five{};
    // The copy has no bound of its own: it relies on the 5 bytes requested from HKDF matching the
    // size of the array.
    std::copy(okm->begin(), okm->end(), five.begin());
    auto words = derive_link_sas(t);
    ASSERT_TRUE(words);
    EXPECT_EQ(*words, sas_words(five));

    // Every transcript field feeds the words; a change anywhere shows (with overwhelming odds).
    LinkTranscript other = t;
    other.expires_at_ms += 1;
    EXPECT_NE(derive_link_sas(other), words);
    other = t;
    other.noise_handshake_hash[31] ^= 1;
    EXPECT_NE(derive_link_sas(other), words);
}

TEST(Sas, FormatsFourAndFourWords) {
    const SasWords w = {"acid", "amber", "anchor", "apple", "arrow", "badge", "bamboo", "beacon"};
    EXPECT_EQ(format_link_sas(w), "acid-amber-anchor-apple / arrow-badge-bamboo-beacon");
}

}  // namespace
}  // namespace quoralin::device_trust

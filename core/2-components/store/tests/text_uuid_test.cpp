/*
 * Exercises three text helpers with literal inputs: UTF-8 validation, cutting a text to a number
 * of code points, and collapsing white space. No store or fixture is involved, so the tests share
 * no state and may run in any order. Invalid and unusual characters are spelled as byte escapes,
 * which keeps the exact bytes under test visible.
 */
#include <gtest/gtest.h>

#include <string>

#include "quoralin/store/types.hpp"
#include "quoralin/store/text.hpp"

namespace quoralin::client_core::store {
namespace {

TEST(Utf8, ValidityHoldsAcrossLongAsciiRuns) {
    struct Pair {
        const char* bad;
        const char* good;
    };
    const Pair pairs[] = {{"\xC3", "\xC3\xA9"},              // truncated / é
                          {"\xD0\x41", "\xD0\x9F"},          // no continuation / П
                          {"\xC1\xBF", "\xDF\xBF"},          // overlong lead / last two-byte
                          {"\xE0\x80\xAF", "\xE2\x82\xAC"},  // overlong / €
                          {"\xED\xA0\x80", "\xF0\x9F\x94\x92"}};  // surrogate / 🔒
    // Inserting at offsets 0 to 21 puts each sequence at the start, at the end and at every
    // alignment in between. A validator that skips ASCII in blocks of 8 or 16 bytes would show a
    // mistake at a block edge here.
    const std::string ascii(21, 'a');
    for (const auto& [bad_seq, good_seq] : pairs)
        for (std::size_t at = 0; at <= ascii.size(); ++at) {
            std::string bad = ascii, good = ascii;
            bad.insert(at, bad_seq);
            good.insert(at, good_seq);
            EXPECT_FALSE(text::is_valid_utf8(bad)) << at << " " << bad_seq;
            EXPECT_TRUE(text::is_valid_utf8(good)) << at << " " << good_seq;
        }
    EXPECT_TRUE(text::is_valid_utf8(std::string_view("")));
}

TEST(Utf8, FirstCodePointsCountsCodePointsNotBytes) {
    // Cyrillic letters take two bytes each, so the limit 3 must give six bytes; counting bytes
    // would stop in the middle of the second letter.
    EXPECT_EQ(text::first_code_points("Привет", 3), "При");
    EXPECT_EQ(text::first_code_points("Привет", 6), "Привет");
    EXPECT_EQ(text::first_code_points("Привет", 12), "Привет");
    EXPECT_EQ(text::first_code_points("abc", 3), "abc");
    EXPECT_EQ(text::first_code_points("abcd", 3), "abc");
    EXPECT_EQ(text::first_code_points("", 0), "");
}

TEST(Utf8, CollapseWhiteSpaceKeepsOnlySingleBlanksBetweenWords) {
    const std::pair<const char*, const char*> cases[] = {
        {"hello\n world ", "hello world"},
        {"  \t\r\n ", ""},
        {"", ""},
        {"\xC2\xA0при\xE2\x80\x83вет\xE3\x80\x80мир\xC2\x85", "при вет мир"},  // NBSP, em space, ideographic, NEL
        {"a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b"},  // a zero-width space is no white space
        {"one", "one"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(text::collapse_white_space(in), out) << in;
}

}  // namespace
}  // namespace quoralin::client_core::store

// Error texts, name forms and causes; random credentials, ids and mDNS names.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <quoralin/ice/agent/error.hpp>
#include <quoralin/ice/rand.hpp>

namespace {

using namespace quoralin::ice;
using agent::Error;
using agent::ErrorKind;

TEST(AgentError, PlainVariantsWriteTheirFixedTextAndName) {
    struct Case {
        ErrorKind kind;
        const char* name;
        const char* text;
    } cases[] = {
        {ErrorKind::ErrUnknownType, "ErrUnknownType", "Unknown type"},
        {ErrorKind::ErrClosed, "ErrClosed", "the agent is closed"},
        {ErrorKind::ErrInvalidMulticastDnshostName, "ErrInvalidMulticastDnshostName",
         "invalid mDNS HostName, must end with .local and can only contain a single '.'"},
        {ErrorKind::ErrInvalidUrl, "ErrInvalidUrl", "invalid url"},
        {ErrorKind::ErrUrlParse, "ErrUrlParse", "relative URL without a base"},
        {ErrorKind::ErrCandidateIpNotFound, "ErrCandidateIpNotFound", "Candidate IP could not be found"},
    };
    for (const auto& c : cases) {
        const Error e(c.kind);
        EXPECT_EQ(e.text(), c.text);
        EXPECT_EQ(e.name_form(), c.name);
        EXPECT_EQ(e.cause(), nullptr);
    }
    // The table keeps its order: the last plain variant sits at position 55.
    EXPECT_EQ(static_cast<int>(ErrorKind::ErrCandidateIpNotFound), 55);
    EXPECT_EQ(static_cast<int>(ErrorKind::Other), 64);
}

TEST(AgentError, CarryingVariantsShowTheirPayload) {
    const auto io = Error::io(2, "No such file or directory");
    EXPECT_EQ(io.text(), "io error: No such file or directory");
    // The cause is a chain: the first link stands for the I/O error and the next holds the bare
    // system message without the "io error: " prefix. The ASSERTs guard the dereferences.
    ASSERT_NE(io.cause(), nullptr);
    ASSERT_NE(io.cause()->cause, nullptr);
    EXPECT_EQ(io.cause()->cause->text, "No such file or directory");
    // Just the beginning is compared, up to the error code.
    EXPECT_EQ(io.name_form().rfind("Io(IoError(Os { code: 2", 0), 0u) << io.name_form();

    const auto st = Error::stun(stun::make_error(stun::ErrorCode::AttributeNotFound));
    EXPECT_EQ(st.text(), "attribute not found");
    EXPECT_EQ(st.name_form(), "Stun(AttributeNotFound)");

    EXPECT_EQ(Error::parse_int(agent::ParseIntKind::InvalidDigit).text(), "parse int: invalid digit found in string");
    EXPECT_EQ(Error::parse_ip().text(), "parse addr: invalid IP address syntax");

    const auto empty = Error::other("");
    EXPECT_EQ(empty.text(), "");
    // The name form quotes the payload and escapes quotes inside it, so an empty text remains
    // visible as a pair of quotes.
    EXPECT_EQ(empty.name_form(), "Other(\"\")");
    EXPECT_EQ(empty.cause(), nullptr);
    EXPECT_EQ(Error::other("a \"q\"").name_form(), "Other(\"a \\\"q\\\"\")");
}

// True for an empty string as well, which is why the callers check the length too.
bool only_from(const std::string& s, std::string_view alphabet) {
    return s.find_first_not_of(alphabet) == std::string::npos;
}

TEST(RandomTexts, CredentialsIdsAndNamesHaveTheirShape) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const auto ufrag = rand::generate_ufrag();
        const auto pwd = rand::generate_pwd();
        const auto id = rand::generate_cand_id();
        const auto name = agent::format_mdns_name();
        EXPECT_EQ(ufrag.size(), 16u);
        EXPECT_TRUE(only_from(ufrag, rand::kLetters));
        EXPECT_EQ(pwd.size(), 32u);
        EXPECT_TRUE(only_from(pwd, rand::kLetters));
        // The prefix "candidate:" has 10 characters and is followed by 32 random ones, hence the
        // substr(10) below.
        EXPECT_EQ(id.size(), 42u);
        EXPECT_EQ(id.rfind("candidate:", 0), 0u);
        EXPECT_TRUE(only_from(id.substr(10), rand::kCandidateIdChars));
        // Fatal, because the fixed positions below are read without a further length check. The
        // UUID groups have 8, 4, 4, 4 and 12 digits, so the third starts at index 14 and the
        // fourth at 19.
        ASSERT_EQ(name.size(), 42u);
        EXPECT_EQ(name.substr(36), ".local");
        EXPECT_EQ(name[14], '4');  // version digit of the UUID
        EXPECT_TRUE(std::string("89ab").find(name[19]) != std::string::npos);  // variant
        seen.insert(ufrag);
        seen.insert(id);
    }
    // Fifty rounds with a ufrag and an id each make 100 entries if nothing repeats. The two kinds
    // cannot collide, since an id contains a colon and a ufrag consists of letters.
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(rand::generate_crypto_random_string(0, rand::kLetters), "");
}

TEST(RandomTexts, DrawsCoverTheAlphabetEvenly) {
    std::map<char, int> counts;
    // 52 letters with an expected 400 draws each. The standard deviation is about 20, so the
    // limits 250 and 560 lie more than seven deviations away and a fair generator practically does
    // not fail.
    const int n = 52 * 400;
    for (char c : rand::generate_crypto_random_string(n, rand::kLetters)) ++counts[c];
    // A letter that was not drawn has no entry in the map and would escape the loop below, so the
    // number of entries is checked first.
    ASSERT_EQ(counts.size(), 52u);
    for (const auto& [c, k] : counts) {
        EXPECT_GT(k, 250) << c;
        EXPECT_LT(k, 560) << c;
    }
}

}  // namespace

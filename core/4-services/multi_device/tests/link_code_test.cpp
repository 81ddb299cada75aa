#include "quoralin/multi_device/link_code.hpp"

#include <random>

#include <gtest/gtest.h>

namespace quoralin::multi_device {
namespace {

using device_trust::Key32;
using device_trust::Uuid;

constexpr std::string_view kOrigin = "https://localhost:8443";

struct Sample {
    Uuid account{};
    Uuid link{};
    Key32 capability{};
};

Sample sample(std::uint8_t seed) {
    Sample s;
    std::array<std::uint8_t, 16> account{}, link{};
    for (std::size_t i = 0; i < 16; ++i) {
        account[i] = static_cast<std::uint8_t>(seed + i);
        link[i] = static_cast<std::uint8_t>(0xF0 - seed - i);
    }
    s.account = Uuid(account);
    s.link = Uuid(link);
    for (std::size_t i = 0; i < 32; ++i) s.capability[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
    return s;
}

std::string code_for(std::string_view origin, const Sample& s) {
    return encode_manual_link_code(origin, s.account, s.link, s.capability).value();
}

std::string error_of(std::string_view text) {
    auto parsed = parse_manual_link_code(text);
    return parsed ? std::string("accepted") : parsed.error().message();
}

TEST(ManualLinkCode, WrittenFormAndRoundTrip) {
    const auto s = sample(3);
    const std::string code = code_for(kOrigin, s);
    ASSERT_TRUE(code.starts_with("VE1-"));
    // ceil(8 * (22 + 68) / 5) = 144 characters in groups of four.
    std::string body = code.substr(4);
    EXPECT_EQ(std::count(body.begin(), body.end(), '-'), 35);
    std::erase(body, '-');
    EXPECT_EQ(body.size(), 144u);
    EXPECT_EQ(body.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);

    auto parsed = parse_manual_link_code(code);
    ASSERT_TRUE(parsed) << parsed.error().full();
    EXPECT_EQ(*parsed, (ManualLinkCode{std::string(kOrigin), s.account, s.link, s.capability}));
}

TEST(ManualLinkCode, RandomRoundTrip) {
    std::mt19937 rng(20261216);
    const std::vector<std::string> origins = {"https://a.b", "https://localhost:8443", "https://chat.example.org",
                                              "https://x-1.y-2.z:65535", "https://" + std::string(200, 'q') + ".io"};
    for (int round = 0; round < 300; ++round) {
        Sample s;
        std::array<std::uint8_t, 16> account{}, link{};
        for (auto& b : account) b = static_cast<std::uint8_t>(rng());
        for (auto& b : link) b = static_cast<std::uint8_t>(rng());
        s.account = Uuid(account);
        s.link = Uuid(link);
        for (auto& b : s.capability) b = static_cast<std::uint8_t>(rng());
        const auto& origin = origins[rng() % origins.size()];
        const std::string code = code_for(origin, s);
        auto parsed = parse_manual_link_code(code);
        ASSERT_TRUE(parsed) << code << ": " << parsed.error().full();
        EXPECT_EQ(parsed->origin, origin);
        EXPECT_EQ(parsed->account_id, s.account);
        EXPECT_EQ(parsed->link_id, s.link);
        EXPECT_EQ(parsed->capability, s.capability);
    }
}

TEST(ManualLinkCode, TypedVariantsAndRefusals) {
    const std::string code = code_for(kOrigin, sample(9));
    std::string body = code.substr(4);
    std::string bare = body;
    std::erase(bare, '-');
    std::string lower = body;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string moved = "VE1-" + bare.substr(0, 7) + "-" + bare.substr(7, 30) + "--" + bare.substr(37);

    auto replace_first = [&](char from, char to) {
        std::string out = code;
        const auto at = out.find(from, 4);
        if (at == std::string::npos) return std::string();
        out[at] = to;
        return out;
    };
    auto with = [&](std::size_t at, std::string_view what) {
        std::string out = code;
        out.insert(at, what);
        return out;
    };

    struct Case {
        std::string name;
        std::string text;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"lower case body", "VE1-" + lower, "accepted"},
        {"no hyphens", "VE1-" + bare, "accepted"},
        {"hyphens moved", moved, "accepted"},
        {"lower-case prefix", "ve1-" + body, "unsupported manual link code version"},
        {"other version prefix", "VE2-" + body, "unsupported manual link code version"},
        {"prefix only", "VE1", "unsupported manual link code version"},
        {"U inside", replace_first(code[6], 'U'), "invalid Crockford Base32 character"},
        {"blank inside", with(10, " "), "invalid Crockford Base32 character"},
        {"too short to hold the fixed fields", "VE1-0000-0000", "manual link code has invalid length or padding"},
    };
    for (char digit : {'0', '1'}) {
        for (char stand_in : digit == '0' ? std::string("O") : std::string("IL")) {
            auto text = replace_first(digit, stand_in);
            if (!text.empty())
                cases.push_back({std::string(1, stand_in) + " for " + digit, text, "manual link code is not canonical"});
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.text), c.expected);
    }
}

TEST(ManualLinkCode, CutOrExtendedCodesNeverPass) {
    const std::vector<std::string> length_texts = {"manual link code has invalid length or padding",
                                                   "manual link code has invalid length",
                                                   "manual link code is not canonical"};
    for (std::uint8_t seed : {1, 2, 3, 4, 5}) {
        // Origins of several lengths end the Base32 text on every number of padding bits.
        for (std::string_view origin : {"https://a.b", "https://ab.c", "https://abc.d", "https://abcd.e", "https://abcde.f"}) {
            const std::string code = code_for(origin, sample(seed));
            SCOPED_TRACE(code);
            std::string cut = code;
            cut.pop_back();
            if (cut.back() == '-') cut.pop_back();
            const auto cut_error = error_of(cut);
            EXPECT_TRUE(cut_error == length_texts[0] || cut_error == length_texts[1]) << cut_error;
            for (char extra : std::string("0Z7")) {
                const auto extended = error_of(code + extra);
                EXPECT_NE(std::find(length_texts.begin(), length_texts.end(), extended), length_texts.end()) << extended;
            }
        }
    }
}

TEST(ManualLinkCode, OriginsOutsideTheRule) {
    const auto s = sample(4);
    EXPECT_EQ(encode_manual_link_code("https://localhost:8443/", s.account, s.link, s.capability).error().message(),
              "origin is not canonical VELK v1 ASCII");
    EXPECT_EQ(encode_manual_link_code("http://localhost", s.account, s.link, s.capability).error().message(),
              "origin is not canonical VELK v1 ASCII");

    // Well-formed Base32 around an origin the writer would refuse, written by hand.
    auto forged = [&](const std::string& origin_bytes) {
        device_trust::ByteWriter w(68 + origin_bytes.size());
        w.u16be(1).u16be(static_cast<std::uint16_t>(origin_bytes.size())).bytes(device_trust::as_bytes(origin_bytes));
        w.bytes(s.account).bytes(s.link).bytes(s.capability);
        const auto payload = w.take();
        static constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
        std::string out = "VE1-";
        std::uint32_t buffer = 0;
        int bits = 0;
        for (auto b : payload) {
            buffer = (buffer << 8) | b;
            bits += 8;
            while (bits >= 5) {
                bits -= 5;
                out += alphabet[(buffer >> bits) & 31];
            }
        }
        if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 31];
        return out;
    };
    EXPECT_EQ(error_of(forged("https://localhost:8443/")), "origin is not canonical VELK v1 ASCII");
    EXPECT_EQ(error_of(forged("https://HOST.example")), "origin is not canonical VELK v1 ASCII");
    EXPECT_EQ(error_of(forged(std::string("https://a\xC3\x28.b"))), "manual link origin is not UTF-8");
}

}  // namespace
}  // namespace quoralin::multi_device

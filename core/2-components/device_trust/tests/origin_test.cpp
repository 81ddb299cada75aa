#include "quoralin/device_trust/origin.hpp"

#include <gtest/gtest.h>

#include "quoralin/device_trust/labeled_hash.hpp"

namespace quoralin::device_trust {
namespace {

TEST(CanonicalOrigin, AcceptsLowercaseHostsWithNonDefaultPorts) {
    for (std::string_view ok : {"https://localhost:8443", "https://localhost", "https://chat.example.com",
                                "https://a-b.c0.example:1", "https://x:65535", "https://127.0.0.1:8443",
                                "https://xn--e1afmkfd.xn--p1ai"}) {
        auto r = check_canonical_origin(ok);
        ASSERT_TRUE(r) << ok;
        EXPECT_EQ(*r, ok);
    }
}

TEST(CanonicalOrigin, RefusesEveryAmbiguousForm) {
    const std::string long_host = "https://" + std::string(244, 'a') + ".com";  // 256 bytes
    ASSERT_EQ(long_host.size(), 256u);
    const std::string longest_ok = "https://" + std::string(243, 'a') + ".com";  // 255 bytes
    EXPECT_TRUE(check_canonical_origin(longest_ok));

    const std::string_view refused[] = {
        "https://",                 // bare scheme
        "https:/",                  // too short
        "",                         //
        "http://localhost:8443",    // not https
        "https://localhost/",       // trailing slash
        "https://Localhost",        // uppercase host
        "HTTPS://localhost",        // uppercase scheme
        "https://localhost:443",    // explicit default port
        "https://localhost:0",      // port 0
        "https://localhost:08443",  // leading zero
        "https://localhost:+8443",  // plus sign
        "https://localhost:65536",  // above u16
        "https://localhost:",       // empty port
        "https://localhost:84a3",   // non-digit port
        "https://:8443",            // empty host
        "https://a..b",             // empty label
        "https://.example.com",     // leading dot
        "https://example.com.",     // trailing dot
        "https://-a.example",       // label starts with a dash
        "https://a-.example",       // label ends with a dash
        "https://user@example.com", // user part
        "https://example.com/path", // path
        "https://example.com?q",    // query
        "https://example.com#f",    // fragment
        "https://[::1]:8443",       // IPv6 literal
        "https://[::1]",            //
        "https://a:b:8443",         // two colons: whole remainder is the host
        "https://exa mple.com",     // space
        "https://exa\tmple.com",    // tab
        "https://example.com\r",    //
        "https://ex_ample.com",     // underscore
        "https://пример.рф",        // non-ASCII
    };
    for (std::string_view origin : refused) {
        auto r = check_canonical_origin(origin);
        ASSERT_FALSE(r) << origin;
        EXPECT_EQ(r.error(), DeviceTrustError::NonCanonicalOrigin) << origin;
    }
    EXPECT_FALSE(check_canonical_origin(long_host));
}

TEST(CanonicalOrigin, HashesOnlyCanonicalText) {
    auto h = origin_hash("https://localhost:8443");
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, labeled_hash(labels::kOrigin, {as_bytes("https://localhost:8443")}));
    EXPECT_EQ(origin_hash("https://localhost:8443/").error(), DeviceTrustError::NonCanonicalOrigin);
}

TEST(ParseDecimal, AcceptsDigitsWithOptionalPlusUpTo65535) {
    EXPECT_EQ(parse_decimal_u16("0"), 0);
    EXPECT_EQ(parse_decimal_u16("+8443"), 8443);
    EXPECT_EQ(parse_decimal_u16("00080"), 80);
    EXPECT_EQ(parse_decimal_u16("65535"), 65535);
    for (std::string_view bad : {"", "+", "-1", "65536", "99999999999", "1 ", "0x10", "++1"})
        EXPECT_FALSE(parse_decimal_u16(bad)) << bad;
}

}  // namespace
}  // namespace quoralin::device_trust

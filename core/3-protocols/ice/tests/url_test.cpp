// ICE server URLs: forms that parse and the error of each that does not.
#include <gtest/gtest.h>

#include <quoralin/ice/url.hpp>

namespace {

using namespace quoralin::ice;
using agent::ErrorKind;
using url::ProtoType;
using url::SchemeType;

// Without a port or transport, stun and turn get 3478 over UDP, stuns and turns 5349 over TCP. A
// transport changes the protocol but not the port: turns with transport=udp stays on 5349. An
// explicit port 0 is kept, not replaced by the default, brackets are dropped from an IPv6 host,
// and %74 is decoded to t before the transport is compared.
TEST(IceUrl, AcceptedFormsTable) {
    struct Case {
        const char* text;
        SchemeType scheme;
        const char* host;
        std::uint16_t port;
        ProtoType proto;
    } cases[] = {
        {"stun:192.0.2.1", SchemeType::Stun, "192.0.2.1", 3478, ProtoType::Udp},
        {"stuns:192.0.2.1", SchemeType::Stuns, "192.0.2.1", 5349, ProtoType::Tcp},
        {"turn:192.0.2.1", SchemeType::Turn, "192.0.2.1", 3478, ProtoType::Udp},
        {"turns:192.0.2.1", SchemeType::Turns, "192.0.2.1", 5349, ProtoType::Tcp},
        {"turn:192.0.2.1:80?transport=tcp", SchemeType::Turn, "192.0.2.1", 80, ProtoType::Tcp},
        {"turns:192.0.2.1?transport=udp", SchemeType::Turns, "192.0.2.1", 5349, ProtoType::Udp},
        {"stun:[2001:db8::1]:19302", SchemeType::Stun, "2001:db8::1", 19302, ProtoType::Udp},
        {"STUN:192.0.2.1", SchemeType::Stun, "192.0.2.1", 3478, ProtoType::Udp},
        {"stun:192.0.2.1?", SchemeType::Stun, "192.0.2.1", 3478, ProtoType::Udp},
        {"turn:192.0.2.1:0", SchemeType::Turn, "192.0.2.1", 0, ProtoType::Udp},
        {"stun:stun.example.org", SchemeType::Stun, "stun.example.org", 3478, ProtoType::Udp},
        {"turn:relay.example.org:3479?transport=%74cp", SchemeType::Turn, "relay.example.org", 3479, ProtoType::Tcp},
    };
    for (const auto& c : cases) {
        auto u = url::Url::parse_url(c.text);
        ASSERT_TRUE(u) << c.text << ": " << u.error().text();
        EXPECT_EQ(u->scheme, c.scheme) << c.text;
        EXPECT_EQ(u->host, c.host) << c.text;
        EXPECT_EQ(u->port, c.port) << c.text;
        EXPECT_EQ(u->proto, c.proto) << c.text;
        // A URL carries no credentials; parse_ice_server adds them from its own arguments.
        EXPECT_TRUE(u->username.empty() && u->password.empty());
    }
}

// Several rows fix which check wins. A `//` is refused even inside the query, before the unknown
// key x is considered. An address alone has no known scheme, but with `:3478` after it the address
// stands where a scheme should, which is a parse error. The key and value of the transport are
// case-sensitive, although the scheme is not.
TEST(IceUrl, RefusedFormsTable) {
    struct Case {
        const char* text;
        ErrorKind error;
    } cases[] = {
        {"stun://192.0.2.1", ErrorKind::ErrInvalidUrl},
        {"turn:192.0.2.1?x=//", ErrorKind::ErrInvalidUrl},
        {"192.0.2.1", ErrorKind::ErrSchemeType},
        {"sip:192.0.2.1", ErrorKind::ErrSchemeType},
        {"192.0.2.1:3478", ErrorKind::ParseUrl},
        {"stun:192.0.2.1:99999", ErrorKind::ParseUrl},
        {"stun:192.0.2.1:80a", ErrorKind::ParseUrl},
        {"stun:[2001:db8::1", ErrorKind::ParseUrl},
        {"stun::3478", ErrorKind::ParseUrl},
        {"stun:192.0.2.1?transport=udp", ErrorKind::ErrStunQuery},
        {"stuns:192.0.2.1?a=b", ErrorKind::ErrStunQuery},
        {"turn:192.0.2.1?Transport=tcp", ErrorKind::ErrInvalidQuery},
        {"turn:192.0.2.1?transport=udp&transport=udp", ErrorKind::ErrInvalidQuery},
        {"turn:192.0.2.1?transport=TCP", ErrorKind::ErrProtoType},
        {"turn:192.0.2.1?transport=sctp", ErrorKind::ErrProtoType},
    };
    for (const auto& c : cases) {
        auto u = url::Url::parse_url(c.text);
        // Stops the test on an unexpected success, since error() may be read only from a failed
        // result.
        ASSERT_FALSE(u) << c.text;
        EXPECT_EQ(u.error().kind(), c.error) << c.text << ": " << u.error().name_form();
    }
}

TEST(IceUrl, ServerEntriesOfACallConfiguration) {
    // A query on a STUN URL is accepted here, although parse_url refuses the same text with
    // ErrStunQuery.
    auto ok = url::parse_ice_server({"stun:192.0.2.1?transport=udp", "turn:192.0.2.1?transport=tcp"}, "user", "secret");
    ASSERT_TRUE(ok) << ok.error().text();
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_TRUE((*ok)[0].username.empty());  // STUN takes no credentials
    EXPECT_EQ((*ok)[1].username, "user");
    EXPECT_EQ((*ok)[1].password, "secret");
    EXPECT_EQ((*ok)[1].proto, ProtoType::Tcp);
    // Empty credentials are an error only where a TURN URL needs them.
    EXPECT_TRUE(url::parse_ice_server({"stun:192.0.2.1"}, "", ""));
    EXPECT_EQ(url::parse_ice_server({"turn:192.0.2.1"}, "", "secret").error().kind(), ErrorKind::ErrUsernameEmpty);
    EXPECT_EQ(url::parse_ice_server({"turns:192.0.2.1"}, "user", "").error().kind(), ErrorKind::ErrPasswordEmpty);
    // One bad URL fails the whole list, even after a good one.
    EXPECT_EQ(url::parse_ice_server({"stun:192.0.2.1", "stun://x"}, "", "").error().kind(), ErrorKind::ErrInvalidUrl);
}

}  // namespace

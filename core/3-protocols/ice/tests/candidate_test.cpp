// Candidates: priority, foundation, equality, the network type, the constructors and the text form.
#include <gtest/gtest.h>

#include <quoralin/ice/candidate/candidate.hpp>
#include <quoralin/ice/candidate/candidate_pair.hpp>

namespace {

using namespace quoralin::ice;
using agent::ErrorKind;

// Builds a host candidate and reports a failed construction through EXPECT_TRUE without stopping
// the test. The caller then receives a default CandidateBase, so later mismatches in the same test
// can be mere consequences; the message with the address and error text names the cause.
CandidateBase host(const std::string& address, std::uint16_t port, std::uint16_t component = 1,
                   const std::string& network = "udp", TcpType tcp = TcpType::Unspecified) {
    CandidateConfig base;
    base.network = network;
    base.address = address;
    base.port = port;
    base.component = component;
    auto c = candidate::new_candidate_host(HostCandidateConfig{base, tcp});
    EXPECT_TRUE(c) << address << ": " << (c ? "" : c.error().text());
    return c ? *c : CandidateBase{};
}

CandidateBase reflexive(CandidateType type, const std::string& address, std::uint16_t port, const std::string& network = "udp",
                        std::uint16_t component = 1) {
    CandidateConfig base;
    base.network = network;
    base.address = address;
    base.port = port;
    base.component = component;
    // The result starts as a failure so that it holds something before the branches below assign
    // it; whichever branch runs overwrites ErrUnknownType.
    agent::Result<CandidateBase> c = agent::fail(ErrorKind::ErrUnknownType);
    if (type == CandidateType::ServerReflexive)
        c = candidate::new_candidate_server_reflexive({base, "0.0.0.0", 5000});
    else if (type == CandidateType::PeerReflexive)
        c = candidate::new_candidate_peer_reflexive({base, "", 0});
    else
        c = candidate::new_candidate_relay({base, "10.0.0.1", 5000, nullptr});
    EXPECT_TRUE(c) << address;
    return c ? *c : CandidateBase{};
}

// Priority is (type preference << 24) + (local preference << 8) + (256 - component). A UDP host
// with component 1 has 126 * 16777216 + 65535 * 256 + 255 = 2130706431, and component 2 gives one
// less. The type preferences are 126 for host, 110 for prflx, 100 for srflx and 0 for relay.
TEST(CandidatePriority, TypeLocalPreferenceAndComponentTable) {
    // For TCP the local preference is direction * 8192 + 8191, with direction 6 for active, 4 for
    // passive, 2 for simultaneous open and 0 for unspecified. An active host has 6 * 8192 + 8191 =
    // 57343, hence 2113929216 + 57343 * 256 + 255 = 2128609279. The TCP relay is built without a
    // TCP type and so uses direction 0.
    struct Case {
        const char* what;
        CandidateBase c;
        std::uint32_t priority;
    } cases[] = {
        {"udp host c1", host("192.0.2.1", 1), 2130706431},
        {"udp host c2", host("192.0.2.1", 1, 2), 2130706430},
        {"udp prflx c1", reflexive(CandidateType::PeerReflexive, "192.0.2.1", 1), 1862270975},
        {"udp srflx c1", reflexive(CandidateType::ServerReflexive, "192.0.2.1", 1), 1694498815},
        {"udp relay c1", reflexive(CandidateType::Relay, "192.0.2.1", 1), 16777215},
        {"udp relay c2", reflexive(CandidateType::Relay, "192.0.2.1", 1, "udp", 2), 16777214},
        {"tcp host active", host("192.0.2.1", 1, 1, "tcp", TcpType::Active), 2128609279},
        {"tcp host passive", host("192.0.2.1", 1, 1, "tcp", TcpType::Passive), (126u << 24) + (40959u << 8) + 255},
        {"tcp host so", host("192.0.2.1", 1, 1, "tcp", TcpType::SimultaneousOpen), (126u << 24) + (24575u << 8) + 255},
        {"tcp host unspecified", host("192.0.2.1", 1, 1, "tcp"), (126u << 24) + (8191u << 8) + 255},
        {"tcp relay has no tcp type", reflexive(CandidateType::Relay, "192.0.2.1", 1, "tcp"), (8191u << 8) + 255},
    };
    for (const auto& c : cases) EXPECT_EQ(c.c.priority(), c.priority) << c.what;

    // A priority and foundation set in the config replace the computed ones. Without the override
    // this TCP relay would get 8191 * 256 + 255 = 2097151, as in the last row of the table.
    CandidateConfig fixed;
    fixed.network = "tcp";
    fixed.address = "192.0.2.1";
    fixed.priority = 7;
    fixed.foundation = "1";
    auto over = candidate::new_candidate_relay({fixed, "", 0, nullptr});
    ASSERT_TRUE(over);
    EXPECT_EQ(over->priority(), 7u);
    EXPECT_EQ(over->foundation(), "1");
}

TEST(CandidateFoundation, ChecksumsTypeAddressAndNetwork) {
    // The literal pins the checksum itself, not just its behaviour: the number is the first field
    // of the written candidate line, and the CandidateText tests expect the same value for this
    // address.
    EXPECT_EQ(host("192.168.1.20", 40002).foundation(), "488881430");
    // Port and component both differ here and the foundation stays the same, whereas a change of
    // type or of address alone, as in the next two checks, gives another one.
    EXPECT_EQ(host("192.168.1.20", 1).foundation(), host("192.168.1.20", 2, 2).foundation());
    EXPECT_NE(host("192.168.1.20", 1).foundation(),
              reflexive(CandidateType::ServerReflexive, "192.168.1.20", 1).foundation());
    EXPECT_NE(host("192.168.1.20", 1).foundation(), host("192.168.1.21", 1).foundation());
}

TEST(CandidateEquality, SameTransportAddressWhateverTheIdComponentOrPriority) {
    auto a = host("192.0.2.1", 1000, 1);
    auto b = host("192.0.2.1", 1000, 2);
    // No candidate_id was given, so the two candidates got different ids of their own; equal()
    // must look past that.
    EXPECT_NE(a.id(), b.id());
    EXPECT_TRUE(a.equal(b));
    EXPECT_FALSE(a.equal(host("192.0.2.1", 1001)));
    // The TCP type takes part in the comparison even though the network here is "udp".
    EXPECT_FALSE(a.equal(host("192.0.2.1", 1000, 1, "udp", TcpType::Passive)));
    // A related address makes a difference, even an empty one.
    auto prflx = reflexive(CandidateType::PeerReflexive, "192.0.2.1", 1000);
    auto srflx = reflexive(CandidateType::ServerReflexive, "192.0.2.1", 1000);
    EXPECT_FALSE(prflx.equal(srflx));
    EXPECT_FALSE(a.equal(prflx));
}

TEST(CandidateNetworkType, FromNetworkNameAndFamilyTable) {
    const auto v4 = *net::IpAddr::parse("192.0.2.1");
    const auto v6 = *net::IpAddr::parse("2001:db8::1");
    struct Case {
        const char* network;
        net::IpAddr ip;
        // An empty optional marks a name that must be refused with ErrDetermineNetworkType.
        std::optional<NetworkType> type;
    } cases[] = {
        {"udp", v4, NetworkType::Udp4}, {"UDP", v6, NetworkType::Udp6}, {"udp4", v6, NetworkType::Udp6},
        {"udp6", v4, NetworkType::Udp4}, {"udpx", v4, NetworkType::Udp4}, {"Tcp", v4, NetworkType::Tcp4},
        {"tcp", v6, NetworkType::Tcp6}, {"ud", v4, std::nullopt},         {"", v4, std::nullopt},
        {"sctp", v4, std::nullopt},      {"Unspecified", v4, std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = determine_network_type(c.network, c.ip);
        if (c.type) {
            // Fatal on purpose, since the next line dereferences the result.
            ASSERT_TRUE(t) << c.network;
            EXPECT_EQ(*t, *c.type) << c.network;
        } else {
            ASSERT_FALSE(t) << c.network;
            EXPECT_EQ(t.error().kind(), ErrorKind::ErrDetermineNetworkType) << c.network;
        }
    }
    // A failed set_ip keeps the type it had.
    auto c = host("192.0.2.1", 9, 1, "udp");
    EXPECT_EQ(c.network_type(), NetworkType::Udp4);
    // The type is worked out again from the new IP, so Udp4 turns into Udp6, while port 9 is kept.
    // The text form puts an IPv6 address in brackets to separate it from the port.
    EXPECT_TRUE(c.set_ip(v6));
    EXPECT_EQ(c.network_type(), NetworkType::Udp6);
    EXPECT_EQ(c.addr().to_string(), "[2001:db8::1]:9");
}

TEST(CandidateConstructors, AddressRulesPerKind) {
    // A ".local" host keeps its name unparsed until an IP is set.
    auto named = host("abcd.local", 5, 1, "tcp");
    EXPECT_EQ(named.network_type(), NetworkType::Udp4);
    EXPECT_EQ(named.addr().to_string(), "0.0.0.0:0");

    CandidateConfig bad;
    bad.network = "udp";
    bad.address = "not-an-ip";
    // A host address that is not a ".local" name has to parse as an IP. The host constructor
    // reports ParseIp, unlike the other kinds, which report ErrAddressParseFailed.
    EXPECT_EQ(candidate::new_candidate_host({bad, TcpType::Unspecified}).error().kind(), ErrorKind::ParseIp);
    // The exception for ".local" names does not extend to the reflexive kinds. They take a bare IP
    // literal, so brackets, an attached port, a name and empty text are refused.
    for (const char* address : {"host.local", "[::1]", "192.0.2.1:3478", "", "example.org"}) {
        CandidateConfig cfg;
        cfg.network = "udp";
        cfg.address = address;
        EXPECT_EQ(candidate::new_candidate_server_reflexive({cfg, "", 0}).error().kind(), ErrorKind::ErrAddressParseFailed)
            << address;
        EXPECT_EQ(candidate::new_candidate_peer_reflexive({cfg, "", 0}).error().kind(), ErrorKind::ErrAddressParseFailed)
            << address;
    }
    CandidateConfig both_bad;
    both_bad.network = "sctp";
    both_bad.address = "nope";
    // Address and network are both unusable and the address error comes back, which fixes the
    // order: the address is parsed before the network type is determined.
    EXPECT_EQ(candidate::new_candidate_relay({both_bad, "", 0, nullptr}).error().kind(), ErrorKind::ErrAddressParseFailed);

    CandidateConfig upper;
    upper.network = "udp4";
    upper.address = "2001:DB8::1";
    upper.candidate_id = "abc";
    auto s = candidate::new_candidate_server_reflexive({upper, "", 0});
    ASSERT_TRUE(s);
    // address() returns the text as it was given, while addr() holds the parsed IP and prints it
    // in lower case. The "udp4" in the config does not bind the family: the IPv6 address makes the
    // type Udp6.
    EXPECT_EQ(s->address(), "2001:DB8::1");
    EXPECT_EQ(s->addr().ip.to_string(), "2001:db8::1");
    EXPECT_EQ(s->network_type(), NetworkType::Udp6);
    EXPECT_EQ(s->id(), "abc");
    // Empty text and port 0 still count as a related address. This is what equal() sees as a
    // difference and what the writer puts out as an empty raddr.
    EXPECT_TRUE(s->related_address().has_value());
    EXPECT_EQ(s->last_sent(), 0u);
}

TEST(CandidateText, WritesTheAttributeForm) {
    // The fields are foundation, component, network, priority, address, port, then "typ" and the
    // type. The network is written as "udp", without the family.
    EXPECT_EQ(candidate::marshal_candidate(host("192.168.1.20", 40002)),
              "488881430 1 udp 2130706431 192.168.1.20 40002 typ host");
    const auto passive = candidate::marshal_candidate(host("192.0.2.1", 9, 1, "tcp", TcpType::Passive));
    // The suffix " tcptype passive" has 1 + 7 + 1 + 7 = 16 characters, the leading space included.
    EXPECT_EQ(passive.substr(passive.size() - 16), " tcptype passive");
    const auto srflx = candidate::marshal_candidate(reflexive(CandidateType::ServerReflexive, "203.0.113.9", 6000));
    // The foundation can be taken from a second candidate because it depends on type and address
    // and not on the random id.
    EXPECT_EQ(srflx, reflexive(CandidateType::ServerReflexive, "203.0.113.9", 6000).foundation() +
                         " 1 udp 1694498815 203.0.113.9 6000 typ srflx raddr 0.0.0.0 rport 5000");
}

struct ReadCase {
    std::string text;
    CandidateType type;
    std::string address;
    std::uint16_t port;
    std::uint16_t component;
    // The priority after reading, which is not the one in the text when that says 0: then the
    // value is computed.
    std::uint32_t priority;
    std::string foundation;
    TcpType tcp;
    // A host candidate reads with no related address at all, even when the text has a raddr. The
    // other kinds get one in any case, empty with port 0 when none was read.
    std::optional<RelatedAddress> related;
};

TEST(CandidateText, ReadsWhatPeersWriteTable) {
    // The reader is lenient in several places: "+40002" and "009" are valid ports, the word where
    // "typ" belongs is not compared, and trailing "generation 0" is ignored. In the relay row
    // tcptype comes right after the type, so the raddr behind it is not picked up and the related
    // address stays empty.
    const ReadCase cases[] = {
        {"488881430 1 udp 2130706431 192.168.1.20 40002 typ host", CandidateType::Host, "192.168.1.20", 40002, 1,
         2130706431, "488881430", TcpType::Unspecified, std::nullopt},
        {"1\t2 udp 5\t192.0.2.1  9 typ host", CandidateType::Host, "192.0.2.1", 9, 2, 5, "1", TcpType::Unspecified, std::nullopt},
        {"1\u00A02 udp\u00A05 192.0.2.1\u3000 9 typ host", CandidateType::Host, "192.0.2.1", 9, 2, 5, "1", TcpType::Unspecified,
         std::nullopt},
        {"  7 1 UDP 1 192.0.2.1 +40002 any srflx raddr 10.0.0.1 rport 5 generation 0 ", CandidateType::ServerReflexive,
         "192.0.2.1", 40002, 1, 1, "7", TcpType::Unspecified, RelatedAddress{"10.0.0.1", 5}},
        {"7 1 udp 1 192.0.2.1 9 typ prflx", CandidateType::PeerReflexive, "192.0.2.1", 9, 1, 1, "7", TcpType::Unspecified,
         RelatedAddress{"", 0}},
        {"7 1 tcp 1 192.0.2.1 9 typ host tcptype passive raddr 1.2.3.4 rport 5", CandidateType::Host, "192.0.2.1", 9, 1, 1, "7",
         TcpType::Passive, std::nullopt},
        {"7 1 tcp 1 192.0.2.1 9 typ relay tcptype active raddr 1.2.3.4 rport 5", CandidateType::Relay, "192.0.2.1", 9, 1, 1, "7",
         TcpType::Unspecified, RelatedAddress{"", 0}},
        {"7 1 tcp 0 abcd.local 9 typ host", CandidateType::Host, "abcd.local", 9, 1, 2130706431, "7", TcpType::Unspecified,
         std::nullopt},
        {"7 1 udp 1 192.0.2.1 009 typ host generation 0", CandidateType::Host, "192.0.2.1", 9, 1, 1, "7", TcpType::Unspecified,
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = candidate::unmarshal_candidate(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().text();
        EXPECT_EQ(r->candidate_type(), c.type) << c.text;
        EXPECT_EQ(r->address(), c.address) << c.text;
        EXPECT_EQ(r->port(), c.port) << c.text;
        EXPECT_EQ(r->component(), c.component) << c.text;
        EXPECT_EQ(r->priority(), c.priority) << c.text;
        EXPECT_EQ(r->foundation(), c.foundation) << c.text;
        EXPECT_EQ(r->tcp_type(), c.tcp) << c.text;
        EXPECT_EQ(r->related_address(), c.related) << c.text;
        // A candidate read from text has no socket; it describes the remote side.
        EXPECT_EQ(r->conn(), nullptr);
    }
    // The ".local" host reads with network "tcp" and is still Udp4.
    EXPECT_EQ(candidate::unmarshal_candidate("7 1 tcp 0 abcd.local 9 typ host")->network_type(), NetworkType::Udp4);
}

// Where a text has two mistakes, the expected kind fixes the order of the checks: port 70000
// together with the type "stun" fails as ParseInt, so the numbers are read before the type is
// looked up.
TEST(CandidateText, RefusedTextsTable) {
    // The limits are those of the field types: 70000 exceeds the 65535 of a 16-bit port, and
    // 4294967296 is one more than a 32-bit priority can hold. A sign without digits and a minus
    // count as invalid digits. A bad address keeps the error of its kind, ParseIp for host and
    // ErrAddressParseFailed for srflx.
    struct Case {
        std::string text;
        ErrorKind kind;
        std::string message;  // empty: not compared
    } cases[] = {
        {"1 2 udp 3 4.4.4.4", ErrorKind::Other, "ErrAttributeTooShortIceCandidate (5)"},
        {"", ErrorKind::Other, "ErrAttributeTooShortIceCandidate (0)"},
        {"1 x udp 3 4.4.4.4 5 typ host", ErrorKind::ParseInt, "parse int: invalid digit found in string"},
        {"1 1 udp 3 4.4.4.4 -5 typ host", ErrorKind::ParseInt, "parse int: invalid digit found in string"},
        {"1 1 udp 3 4.4.4.4 + typ host", ErrorKind::ParseInt, "parse int: invalid digit found in string"},
        {"1 1 udp 3 4.4.4.4 70000 typ host", ErrorKind::ParseInt, "parse int: number too large to fit in target type"},
        {"1 1 udp 4294967296 4.4.4.4 5 typ host", ErrorKind::ParseInt, ""},
        {"1 1 udp 3 4.4.4.4 70000 typ stun", ErrorKind::ParseInt, ""},
        {"1 1 udp 3 4.4.4.4 5 typ srflx raddr 1.1.1.1 rport", ErrorKind::Other, "ErrParseRelatedAddr: incorrect length"},
        {"1 1 udp 3 4.4.4.4 5 typ srflx raddr 1.1.1.1 rport x", ErrorKind::ParseInt, ""},
        {"1 1 tcp 3 4.4.4.4 5 typ host tcptype", ErrorKind::Other, "ErrParseType: incorrect length"},
        {"1 1 udp 3 4.4.4.4 5 typ stun", ErrorKind::Other, "ErrUnknownCandidateType (stun)"},
        {"1 1 udp 3 4.4.4.4 5 typ HOST", ErrorKind::Other, "ErrUnknownCandidateType (HOST)"},
        {"1 1 udp 3 nope 5 typ host", ErrorKind::ParseIp, ""},
        {"1 1 udp 3 nope 5 typ srflx", ErrorKind::ErrAddressParseFailed, ""},
        {"1 1 sctp 3 4.4.4.4 5 typ host", ErrorKind::ErrDetermineNetworkType, ""},
    };
    for (const auto& c : cases) {
        auto r = candidate::unmarshal_candidate(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind(), c.kind) << c.text << ": " << r.error().name_form();
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().text(), c.message) << c.text;
        }
    }
}

TEST(CandidateText, ARelatedAddressOfEmptyTextDoesNotReadBack) {
    auto r = candidate::unmarshal_candidate("7 1 udp 1 192.0.2.1 9 typ srflx");
    ASSERT_TRUE(r);
    const auto text = candidate::marshal_candidate(*r);
    // The empty address leaves two spaces in a row. The reader merges them, so after "raddr" it
    // finds just "rport" and "0" where address, "rport" and port are needed, and refuses its own
    // writer's output.
    EXPECT_NE(text.find(" raddr  rport 0"), std::string::npos) << text;
    EXPECT_EQ(candidate::unmarshal_candidate(text).error().text(), "ErrParseRelatedAddr: incorrect length");

    // A host candidate has no related address and so survives the round trip.
    auto round = candidate::unmarshal_candidate(candidate::marshal_candidate(host("192.0.2.1", 7)));
    ASSERT_TRUE(round);
    EXPECT_TRUE(round->equal(host("192.0.2.1", 7)));
}

TEST(CandidateText, TrickledFormCarriesThePrefix) {
    const auto c = host("192.0.2.1", 7);
    EXPECT_EQ(candidate::marshal_trickled(c), "candidate:" + candidate::marshal_candidate(c));
    // The result has two levels: the outer one tells whether the text could be read, the inner one
    // whether it held a candidate. Both must be checked before the candidate is used.
    auto back = candidate::unmarshal_trickled(candidate::marshal_trickled(c));
    ASSERT_TRUE(back && *back);
    EXPECT_TRUE((*back)->equal(c));
    // An empty candidate text is a success without a candidate, with the prefix or without it, and
    // not a parse error.
    EXPECT_FALSE(candidate::unmarshal_trickled("candidate:").value().has_value());
    EXPECT_FALSE(candidate::unmarshal_trickled("").value().has_value());
    EXPECT_TRUE(candidate::unmarshal_trickled(candidate::marshal_candidate(c)).value().has_value());  // no prefix
    // The count in the message is taken after the prefix is removed: "1" and "2" are the two
    // fields.
    EXPECT_EQ(candidate::unmarshal_trickled("candidate:1 2").error().text(), "ErrAttributeTooShortIceCandidate (2)");
}

// With G the priority of the controlling side and D that of the controlled side, the expected
// numbers follow 4294967295 * min(G, D) + 2 * max(G, D), plus 1 if G is greater than D.
TEST(CandidatePair, PriorityFollowsTheControllingSide) {
    auto make = [](CandidateBase c) { return std::make_shared<Candidate>(std::move(c)); };
    auto h = make(host("192.0.2.1", 1));
    auto s = make(reflexive(CandidateType::ServerReflexive, "192.0.2.2", 1));
    // The local host has 2130706431 and the remote srflx 1694498815. When local controls, G is the
    // greater one and the extra 1 is added; when it is controlled, G is the smaller and the result
    // ends in 287 instead of 288.
    EXPECT_EQ(CandidatePair(h, s, true).priority(), 7277816996102668288ull);
    EXPECT_EQ(CandidatePair(h, s, false).priority(), 7277816996102668287ull);
    auto h2 = make(host("192.0.2.3", 1));
    // With equal priorities G is not greater than D, so the extra 1 is absent in both roles and
    // the two sides agree on the number.
    EXPECT_EQ(CandidatePair(h, h2, true).priority(), 9151314440652587007ull);
    EXPECT_EQ(CandidatePair(h, h2, false).priority(), 9151314440652587007ull);
    EXPECT_EQ(CandidatePair(h, s, true).to_string(),
              "prio 7277816996102668288 (local, prio 2130706431) udp4 host 192.0.2.1:1 <-> udp4 srflx 192.0.2.2:1 related "
              "0.0.0.0:5000 (remote, prio 1694498815)");
}

}  // namespace

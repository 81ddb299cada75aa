// The 1:1 NAT mapper: which entry lists are valid and what they answer.
#include <gtest/gtest.h>

#include <quoralin/ice/agent/config.hpp>
#include <quoralin/ice/nat_mapping.hpp>

namespace {

using namespace quoralin::ice;
using agent::ErrorKind;

// The parse result is dereferenced unchecked, so pass literals that parse.
net::IpAddr ip(const char* s) { return *net::IpAddr::parse(s); }

// Each row is built into a mapper and compared with one expected outcome. The first and last rows
// fix the order of checks: Relay with an empty list is valid, so an empty list is accepted before
// the type is looked at, while Relay with "not an address" fails on the type, so the type is
// judged before the text is parsed.
TEST(NatMapping, EntryListsTable) {
    struct Case {
        std::vector<std::string> entries;
        CandidateType type;
        std::optional<ErrorKind> error;  // none: valid
    } cases[] = {
        {{}, CandidateType::Relay, std::nullopt},
        {{"203.0.113.5"}, CandidateType::Host, std::nullopt},
        {{"203.0.113.5/10.0.0.2", "203.0.113.6/10.0.0.3"}, CandidateType::Unspecified, std::nullopt},
        {{"203.0.113.5", "2001:db8::5"}, CandidateType::ServerReflexive, std::nullopt},
        {{"203.0.113.5", "203.0.113.6"}, CandidateType::Host, ErrorKind::ErrInvalidNat1to1IpMapping},
        {{"203.0.113.5", "203.0.113.6/10.0.0.3"}, CandidateType::Host, ErrorKind::ErrInvalidNat1to1IpMapping},
        {{"203.0.113.6/10.0.0.3", "203.0.113.5"}, CandidateType::Host, ErrorKind::ErrInvalidNat1to1IpMapping},
        {{"203.0.113.5/fe80::1"}, CandidateType::Host, ErrorKind::ErrInvalidNat1to1IpMapping},
        {{"203.0.113.5/10.0.0.2/10.0.0.3"}, CandidateType::Host, ErrorKind::ErrInvalidNat1to1IpMapping},
        {{" 203.0.113.5"}, CandidateType::Host, ErrorKind::ErrInvalidNat1to1IpMapping},
        {{""}, CandidateType::Host, ErrorKind::ErrInvalidNat1to1IpMapping},
        {{"203.0.113.5/10.0.0.2", "203.0.113.7/10.0.0.2"}, CandidateType::Host, ErrorKind::ErrInvalidNat1to1IpMapping},
        {{"203.0.113.5"}, CandidateType::PeerReflexive, ErrorKind::ErrUnsupportedNat1to1IpCandidateType},
        {{"not an address"}, CandidateType::Relay, ErrorKind::ErrUnsupportedNat1to1IpCandidateType},
    };
    for (const auto& c : cases) {
        auto m = ExternalIpMapper::create(c.type, c.entries);
        // front() on an empty vector is undefined, so the empty row needs a label of its own.
        const std::string label = c.entries.empty() ? "(none)" : c.entries.front();
        if (c.error) {
            // ASSERT rather than EXPECT, because error() on the next line needs a failed result.
            // It also ends the whole table at the first wrong row.
            ASSERT_FALSE(m) << label;
            EXPECT_EQ(m.error().kind(), *c.error) << label;
        } else {
            ASSERT_TRUE(m) << label << ": " << m.error().text();
            // Success has two levels: the call worked, and it may still hold no mapper. An empty
            // list gives the second form, so callers must test both before a lookup.
            EXPECT_EQ(m->has_value(), !c.entries.empty()) << label;
        }
    }
}

TEST(NatMapping, LookupsAnswerPerFamilyAndLocalAddress) {
    auto sole = ExternalIpMapper::create(CandidateType::Host, {"203.0.113.5"});
    ASSERT_TRUE(sole && *sole);
    EXPECT_EQ((*sole)->find_external_ip(ip("10.9.8.7")).value(), ip("203.0.113.5"));
    EXPECT_EQ((*sole)->find_external_ip(ip("0.0.0.0")).value(), ip("203.0.113.5"));
    EXPECT_EQ((*sole)->find_external_ip(ip("fd00::1")).error().kind(), ErrorKind::ErrExternalMappedIpNotFound);

    auto pairs = ExternalIpMapper::create(CandidateType::Host, {"203.0.113.5/10.0.0.2", "203.0.113.6/10.0.0.3"});
    EXPECT_EQ((*pairs)->find_external_ip(ip("10.0.0.2")).value(), ip("203.0.113.5"));
    EXPECT_EQ((*pairs)->find_external_ip(ip("10.0.0.3")).value(), ip("203.0.113.6"));
    // With pairs there is no fallback: a local address absent from the list gets an error, not one
    // of the external addresses.
    EXPECT_FALSE((*pairs)->find_external_ip(ip("10.0.0.4")));

    // The table keys are the standard text form of the local address.
    auto v6 = ExternalIpMapper::create(CandidateType::Host, {"2001:db8::5/2001:db8:0:0:0:0:0:1"});
    EXPECT_EQ((*v6)->find_external_ip(ip("2001:db8::1")).value(), ip("2001:db8::5"));
}

TEST(NatMapping, SplitKeepsEmptyPieces) {
    EXPECT_EQ(agent::split_mapping_text("203.0.113.5/10.0.0.2"), (std::vector<std::string>{"203.0.113.5", "10.0.0.2"}));
    EXPECT_EQ(agent::split_mapping_text("203.0.113.5"), (std::vector<std::string>{"203.0.113.5"}));
    // The doubled slash yields an empty middle piece, so the number of pieces is the number of
    // slashes plus one.
    EXPECT_EQ(agent::split_mapping_text("a//b"), (std::vector<std::string>{"a", "", "b"}));
}

TEST(NatMapping, CheckedAgainstModeAndCandidateTypes) {
    using agent::MulticastDnsMode;
    const std::vector<CandidateType> defaults = agent::default_candidate_types();
    // Unspecified is handled like Host in the first row, which expects the mDNS conflict although
    // its list holds just Relay. The last row shows that the conflict does not extend to
    // server-reflexive mappings. The Ineffective errors arise when the mapped type is absent from
    // the types to gather.
    struct Case {
        CandidateType mapping_type;
        MulticastDnsMode mode;
        std::vector<CandidateType> types;
        std::optional<ErrorKind> error;
    } cases[] = {
        {CandidateType::Unspecified, MulticastDnsMode::QueryAndGather, {CandidateType::Relay},
         ErrorKind::ErrMulticastDnsWithNat1to1IpMapping},
        {CandidateType::Host, MulticastDnsMode::QueryOnly, defaults, std::nullopt},
        {CandidateType::Host, MulticastDnsMode::QueryOnly, {CandidateType::ServerReflexive},
         ErrorKind::ErrIneffectiveNat1to1IpMappingHost},
        {CandidateType::ServerReflexive, MulticastDnsMode::QueryOnly, {CandidateType::Host, CandidateType::Relay},
         ErrorKind::ErrIneffectiveNat1to1IpMappingSrflx},
        {CandidateType::ServerReflexive, MulticastDnsMode::QueryAndGather, defaults, std::nullopt},
    };
    for (const auto& c : cases) {
        agent::AgentConfig cfg;
        // One valid address in every row, so an error can come from the mode or the types but not
        // from the entry, and success must hold a mapper.
        cfg.nat_1to1_ips = {"203.0.113.5"};
        cfg.nat_1to1_ip_candidate_type = c.mapping_type;
        auto r = agent::init_ext_ip_mapping(cfg, c.mode, c.types);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), *c.error);
        } else {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_TRUE(r->has_value());
        }
    }
}

}  // namespace

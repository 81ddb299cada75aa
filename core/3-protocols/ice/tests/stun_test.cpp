// The STUN codec against the RFC 5769 sample messages and a table of malformed input.
#include <gtest/gtest.h>

#include <string>

#include <quoralin/ice/stun/attributes.hpp>

#include "rfc5769_vectors.hpp"

namespace {

using namespace quoralin::ice;
using stun::ErrorCode;

// The request and both address responses are signed with this password. The long-term sample uses
// a key of its own.
const std::string kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// Decodes bytes that are expected to be well formed. A fatal assertion can't be used in a function
// that returns a value, so a failure is recorded and an empty message returned, on which the
// caller's own checks then run.
stun::Message decoded(const std::vector<std::uint8_t>& bytes) {
    auto m = stun::Message::decode(bytes);
    EXPECT_TRUE(m) << (m ? "" : m.error().text);
    return m ? *m : stun::Message{};
}

TEST(StunSamples, RequestDecodesAndVerifies) {
    const auto m = decoded(rfc5769::kRequest);
    EXPECT_EQ(m.type(), stun::kBindingRequest);
    // Fatal, because the loop below indexes six attributes.
    ASSERT_EQ(m.attributes().size(), 6u);
    const std::uint16_t order[] = {stun::attr::Software, stun::attr::Priority, stun::attr::IceControlled,
                                   stun::attr::Username, stun::attr::MessageIntegrity, stun::attr::Fingerprint};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(m.attributes()[i].type, order[i]);
    EXPECT_EQ(stun::get_text(m, stun::attr::Software).value(), "STUN test client");
    EXPECT_EQ(stun::get_username(m).value(), "evtj:h6vY");
    EXPECT_EQ(stun::get_u32(m, stun::attr::Priority).value(), 0x6e0001ffu);
    EXPECT_EQ(stun::get_u64(m, stun::attr::IceControlled).value(), 0x932ff9b151263b36ull);
    EXPECT_TRUE(m.check_integrity(stun::short_term_key(kShortTermPassword)));
    EXPECT_TRUE(m.check_fingerprint());
    // Only the case of the last letter differs from the right password, which shows that the key
    // is used exactly as given.
    EXPECT_EQ(m.check_integrity(stun::short_term_key("VOkJxbRl1RmTxUk/WvJxBT")).error().code, ErrorCode::IntegrityMismatch);
}

TEST(StunSamples, ResponsesCarryTheMappedAddressOfBothFamilies) {
    struct Case {
        const std::vector<std::uint8_t>* bytes;
        const char* address;
    } cases[] = {{&rfc5769::kResponseV4, "192.0.2.1:32853"},
                 {&rfc5769::kResponseV6, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}};
    for (const auto& c : cases) {
        const auto m = decoded(*c.bytes);
        EXPECT_EQ(m.type(), stun::kBindingSuccess);
        EXPECT_EQ(stun::get_text(m, stun::attr::Software).value(), "test vector");
        EXPECT_EQ(stun::get_xor_mapped_address(m).value().to_string(), c.address);
        EXPECT_TRUE(m.check_integrity(stun::short_term_key(kShortTermPassword))) << c.address;
        EXPECT_TRUE(m.check_fingerprint()) << c.address;

        // Our encoding of the same address under the same transaction gives the same bytes.
        stun::Message ours;
        // This must come before the address is added: an IPv6 address is XORed with the magic
        // cookie and the transaction id, so another id would give other bytes. An IPv4 address is
        // XORed with the cookie alone.
        ours.set_transaction_id(m.transaction_id());
        ASSERT_TRUE(stun::add_xor_mapped_address(ours, *net::SocketAddr::parse(c.address)));
        EXPECT_TRUE(std::equal(ours.get(stun::attr::XorMappedAddress)->begin(), ours.get(stun::attr::XorMappedAddress)->end(),
                               m.get(stun::attr::XorMappedAddress)->begin()));
    }
}

TEST(StunSamples, LongTermRequestVerifiesUnderTheMd5Key) {
    const auto m = decoded(rfc5769::kLongTermRequest);
    EXPECT_EQ(stun::get_username(m).value(), "\u30DE\u30C8\u30EA\u30C3\u30AF\u30B9");
    EXPECT_EQ(stun::get_text(m, stun::attr::Nonce).value(), "f//499k954d6OL34oL9FSTvy64sA");
    EXPECT_EQ(stun::get_text(m, stun::attr::Realm).value(), "example.org");
    // The long-term key is the MD5 digest of user name, realm and password joined by colons. The
    // name read from the message and the realm checked above must therefore both match what the
    // sender hashed.
    const auto key = stun::long_term_key(*stun::get_username(m), "example.org", "TheMatrIX");
    EXPECT_TRUE(m.check_integrity(key));
}

TEST(StunBuild, WrittenMessagesVerifyAndKeepTheAttributeOrder) {
    stun::Message m;
    m.set_type(stun::kBindingRequest);
    m.new_transaction_id();
    ASSERT_TRUE(stun::add_username(m, "remote:local"));
    ASSERT_TRUE(stun::add_use_candidate(m));
    ASSERT_TRUE(stun::add_ice_controlling(m, 0x0102030405060708ull));
    // 2130706431 is 126 * 2^24 + 65535 * 2^8 + 255, the usual ICE priority of a host candidate for
    // component 1.
    ASSERT_TRUE(stun::add_priority(m, 2130706431));
    // The order matters: the integrity value covers the attributes written before it, and the
    // fingerprint covers the integrity attribute too, so it has to be last.
    ASSERT_TRUE(m.add_message_integrity(stun::short_term_key("password-of-16-bytes")));
    ASSERT_TRUE(m.add_fingerprint());

    // Reading goes through the encoded bytes and not through the object that was built, so this
    // checks the framing and the length field as well.
    const auto back = decoded(m.bytes());
    EXPECT_EQ(back.transaction_id(), m.transaction_id());
    ASSERT_EQ(back.attributes().size(), 6u);
    EXPECT_TRUE(back.contains(stun::attr::UseCandidate));
    EXPECT_EQ(stun::get_u64(back, stun::attr::IceControlling).value(), 0x0102030405060708ull);
    EXPECT_TRUE(back.check_integrity(stun::short_term_key("password-of-16-bytes")));
    EXPECT_TRUE(back.check_fingerprint());

    // Once the fingerprint is in place the message is finished. Both a second integrity attribute
    // and an ordinary attribute are refused, each with its own error code.
    EXPECT_EQ(m.add_message_integrity(stun::short_term_key("x")).error().code, ErrorCode::IntegrityAfterFingerprint);
    EXPECT_EQ(stun::add_priority(m, 1).error().code, ErrorCode::AttributeAfterFingerprint);
}

// The two class bits sit at bits 4 and 8, among the method's bits. CreatePermission is method 8
// and success sets bit 8, giving 0x0108. ChannelBind is method 9 and an error sets both bits,
// giving 0x0119.
TEST(StunBuild, MessageTypesInterleaveMethodAndClass) {
    struct Case {
        stun::MessageType type;
        std::uint16_t value;
    } cases[] = {
        {stun::kBindingRequest, 0x0001},
        {stun::kBindingIndication, 0x0011},
        {stun::kBindingSuccess, 0x0101},
        {stun::kBindingError, 0x0111},
        {{stun::Method::Allocate, stun::Class::Request}, 0x0003},
        {{stun::Method::CreatePermission, stun::Class::SuccessResponse}, 0x0108},
        {{stun::Method::ChannelBind, stun::Class::ErrorResponse}, 0x0119},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.type.value(), c.value);
        // The way back is checked too, so a value that arrives on the wire splits into the same
        // method and class.
        EXPECT_EQ(stun::MessageType::from_value(c.value), c.type);
    }
}

// Builds a 20-byte header in network byte order with the magic cookie and a fixed transaction id.
// The length is written as given and not tied to any body, which lets the cases below declare
// lengths that don't fit.
std::vector<std::uint8_t> header(std::uint16_t type, std::uint16_t length) {
    return {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length), 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
}

// The head is taken by value, so each call extends its own copy.
std::vector<std::uint8_t> with(std::vector<std::uint8_t> head, std::vector<std::uint8_t> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The length field is held against the real size in both directions. Declaring 8 bytes with 4
// present is UnexpectedEof, while declaring 0 with 4 bytes following is BadLength. An attribute
// that claims more than the message body holds is AttributeOverflow, even at the largest 16-bit
// length.
TEST(StunMalformed, DecodingRefusesBrokenFraming) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        ErrorCode error;
    } cases[] = {
        {"empty", {}, ErrorCode::UnexpectedEof},
        {"19 bytes", [] { auto h = header(1, 0); h.pop_back(); return h; }(), ErrorCode::UnexpectedEof},
        {"leading bits set", header(0xC001, 0), ErrorCode::LeadingBitsSet},
        {"wrong cookie", [] { auto h = header(1, 0); h[4] = 0; return h; }(), ErrorCode::BadMagicCookie},
        {"length not a multiple of 4", with(header(1, 2), {0, 0}), ErrorCode::BadLength},
        {"length past the datagram", with(header(1, 8), {0, 6, 0, 0}), ErrorCode::UnexpectedEof},
        {"bytes after the message", with(header(1, 0), {0, 0, 0, 0}), ErrorCode::BadLength},
        {"value past the end", with(header(1, 4), {0, 6, 0, 8}), ErrorCode::AttributeOverflow},
        {"padding past the end", with(header(1, 8), {0, 6, 0, 5, 'a', 'b', 'c', 'd'}), ErrorCode::AttributeOverflow},
        {"largest value length", with(header(1, 4), {0, 6, 0xFF, 0xFF}), ErrorCode::AttributeOverflow},
    };
    for (const auto& c : cases) {
        auto m = stun::Message::decode(c.bytes);
        // Fatal, because the next line reads the error, which exists only when decoding failed.
        ASSERT_FALSE(m) << c.what;
        EXPECT_EQ(m.error().code, c.error) << c.what << ": " << m.error().text;
    }
}

// The framing is valid in these cases, so decoding succeeds and the fault must be found by the
// reader of the attribute. 0xC3 opens a two-byte UTF-8 sequence that 0x28 can't continue, and 0xED
// 0xA0 0x80 would encode the surrogate U+D800.
TEST(StunMalformed, AttributeReadersRefuseBadValues) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> attribute;  // type, length, value and padding
        ErrorCode error;
    } cases[] = {
        {"address family 3", {0, 0x20, 0, 8, 0, 3, 0, 1, 1, 2, 3, 4}, ErrorCode::BadAddressFamily},
        {"IPv4 address of 12 bytes", {0, 0x20, 0, 12, 0, 1, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8}, ErrorCode::BadAttributeSize},
        {"address shorter than its header", {0, 0x20, 0, 2, 0, 1, 0, 0}, ErrorCode::BadAttributeSize},
        {"username not UTF-8", {0, 6, 0, 2, 0xC3, 0x28, 0, 0}, ErrorCode::InvalidText},
        {"username with a lone surrogate", {0, 6, 0, 3, 0xED, 0xA0, 0x80, 0}, ErrorCode::InvalidText},
        {"priority of 3 bytes", {0, 0x24, 0, 3, 1, 2, 3, 0}, ErrorCode::BadAttributeSize},
        {"message integrity of 19 bytes",
         {0, 8, 0, 19, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0}, ErrorCode::BadAttributeSize},
        {"fingerprint of 2 bytes", {0x80, 0x28, 0, 2, 1, 2, 0, 0}, ErrorCode::BadAttributeSize},
    };
    for (const auto& c : cases) {
        // The padding is part of each attribute row, so the size is already a multiple of 4 and
        // can serve as the message length. The 19-byte integrity value, for example, makes 4 + 19
        // + 1 = 24.
        const auto bytes = with(header(1, static_cast<std::uint16_t>(c.attribute.size())), c.attribute);
        const auto m = decoded(bytes);
        stun::Error e{};
        // The type is the first two bytes in network order: 0x80 and 0x28 give 0x8028, the
        // fingerprint. It picks the one reader to try. A new row with another type needs a branch
        // here, or its error stays at the default.
        const std::uint16_t type = static_cast<std::uint16_t>((c.attribute[0] << 8) | c.attribute[1]);
        if (type == stun::attr::XorMappedAddress) e = stun::get_xor_mapped_address(m).error();
        if (type == stun::attr::Username) e = stun::get_username(m).error();
        if (type == stun::attr::Priority) e = stun::get_u32(m, type).error();
        if (type == stun::attr::MessageIntegrity) e = m.check_integrity(stun::short_term_key("k")).error();
        if (type == stun::attr::Fingerprint) e = m.check_fingerprint().error();
        EXPECT_EQ(e.code, c.error) << c.what << ": " << e.text;
    }

    // A header alone is a valid message. Reading from it reports a missing attribute, which
    // callers can tell apart from a malformed one.
    const auto empty = decoded(header(1, 0));
    EXPECT_EQ(stun::get_username(empty).error().code, ErrorCode::AttributeNotFound);
    EXPECT_EQ(empty.check_integrity(stun::short_term_key("k")).error().code, ErrorCode::AttributeNotFound);

    stun::Message m;
    // The limit of 513 bytes is inclusive. The second call uses the same message, so a refused
    // attribute must leave it usable.
    EXPECT_EQ(stun::add_username(m, std::string(514, 'u')).error().code, ErrorCode::AttributeTooLong);
    EXPECT_TRUE(stun::add_username(m, std::string(513, 'u')));
}

TEST(StunMalformed, AFlippedBitFailsIntegrityOrFingerprint) {
    // Behind the 20-byte header, byte 25 lies in the software text, byte 90 in the 20-byte
    // integrity value that starts at 80, and byte 105 in the checksum that starts at 104.
    for (std::size_t i : {std::size_t{25}, std::size_t{90}, std::size_t{105}}) {
        auto bytes = rfc5769::kRequest;
        bytes[i] ^= 0x01;
        const auto m = decoded(bytes);
        const bool integrity = static_cast<bool>(m.check_integrity(stun::short_term_key(kShortTermPassword)));
        const bool fingerprint = static_cast<bool>(m.check_fingerprint());
        // Only one check has to fail. A flip in the fingerprint's value leaves integrity intact,
        // since that covers only what stands before it, whereas a flip in the software text breaks
        // both.
        EXPECT_FALSE(integrity && fingerprint) << "byte " << i;
    }
}

}  // namespace

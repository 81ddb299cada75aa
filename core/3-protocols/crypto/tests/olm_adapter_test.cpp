/*
 * Tests the Olm wrapper and the two base64 forms beneath it. The first test walks one conversation
 * through its stages: account and fallback key, first message, inbound session, pickling, reply.
 * The encoding tests then pin down which key, signature and base64url texts are accepted. Strict
 * decoding matters because one value must have one written form, apart from the optional padding
 * on keys and signatures.
 */
#include <gtest/gtest.h>

#include "quoralin/crypto/encoding.hpp"
#include "quoralin/crypto/olm.hpp"

namespace quoralin::crypto {
namespace {

// The span points into the caller's text, so that text must outlive it. The string literals used
// here do.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(OlmAdapter, PreKeyThenNormalMessagesBothWaysAndPicklesSurvive) {
    auto alice = olm::Account::create();
    auto bob = olm::Account::create();
    ASSERT_TRUE(alice && bob);
    ASSERT_TRUE(bob->generate_fallback_key());
    auto fallback = bob->unpublished_fallback_keys();
    ASSERT_TRUE(fallback);
    ASSERT_EQ(fallback->size(), 1u);
    // Marking the key as published ends its listing but doesn't discard it: the inbound session
    // below still depends on its private half.
    bob->mark_keys_as_published();
    EXPECT_TRUE(bob->unpublished_fallback_keys()->empty());

    auto out = olm::Session::outbound(*alice, *bob->curve25519_key(), fallback->front());
    ASSERT_TRUE(out) << out.error().full();
    auto m1 = out->encrypt(bytes("hello"));
    ASSERT_TRUE(m1);
    // Type 0 is a pre-key message, which carries what the receiver needs to create a session. Type
    // 1 is a normal message within an existing one.
    EXPECT_EQ(m1->type, 0u);

    auto in = olm::Session::inbound_from(*bob, *alice->curve25519_key(), *m1);
    ASSERT_TRUE(in) << in.error().full();
    EXPECT_TRUE(in->matches_inbound_from(*alice->curve25519_key(), *m1));
    auto p1 = in->decrypt(*m1);
    ASSERT_TRUE(p1) << p1.error().full();
    EXPECT_EQ(std::string(p1->data(), p1->data() + p1->size()), "hello");
    // A replay of a consumed message key is refused by the ratchet.
    EXPECT_FALSE(in->decrypt(*m1));

    // Both sides survive a pickle round trip under the state key.
    auto key = PickleKey::random();
    // The conversation goes on with the restored copies, so the pickles must hold the ratchet
    // state and not just the keys.
    auto in2 = olm::Session::unpickle(key, *in->pickle(key));
    auto out2 = olm::Session::unpickle(key, *out->pickle(key));
    ASSERT_TRUE(in2 && out2);
    auto reply = in2->encrypt(bytes("hi back"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, 1u);
    auto p2 = out2->decrypt(*reply);
    ASSERT_TRUE(p2);
    EXPECT_TRUE(out2->has_received_message());
    // The sender leaves pre-key messages behind only once it has decrypted a reply, hence type 1
    // here.
    EXPECT_EQ(out2->encrypt(bytes("x"))->type, 1u);

    // A wrong key never opens a pickle.
    EXPECT_FALSE(olm::Session::unpickle(PickleKey::random(), *in->pickle(key)));
    EXPECT_FALSE(olm::Account::unpickle(PickleKey::random(), *alice->pickle(key)));
    // An inbound session bound to another sender key is refused.
    auto carol = olm::Account::create();
    EXPECT_FALSE(olm::Session::inbound_from(*bob, *carol->curve25519_key(), *m1));
}

TEST(Encoding, KeyTextRules) {
    Key32 key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const std::string text = key_text(key);
    ASSERT_EQ(text.size(), 43u);
    EXPECT_EQ(*parse_curve25519_key(text), key);
    EXPECT_EQ(*parse_curve25519_key(text + "="), key);

    std::string nonzero_tail = text;
    {  // 43 characters carry 2 unused bits: set the lowest one
        static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // The last key byte is 31 * 7 + 1 = 218, whose low four bits plus two zero bits give 40,
        // the letter "o". Flipping the lowest bit gives 41, "p".
        nonzero_tail.back() = alphabet[alphabet.find(nonzero_tail.back()) ^ 1];
    }
    const struct {
        std::string text;
        const char* why;
    } bad[] = {
        {text.substr(0, 42), "42 characters"},
        {text + "==", "45 characters"},
        {text + "A", "44 characters for 33 bytes"},
        {std::string(43, '-'), "URL-safe alphabet"},
        {nonzero_tail, "non-zero trailing bits"},
    };
    for (const auto& c : bad) EXPECT_FALSE(parse_curve25519_key(c.text)) << c.why;
    if (decode_standard_base64(nonzero_tail)) ADD_FAILURE() << "trailing bits accepted";

    Signature64 sig{};
    sig.fill(0xab);
    EXPECT_EQ(key_text(sig).size(), 86u);
    EXPECT_TRUE(parse_signature(key_text(sig) + "=="));
    // The text is valid base64 but holds 32 bytes, not the 64 of a signature.
    EXPECT_FALSE(parse_signature(key_text(key)));
}

TEST(Encoding, Base64UrlIsStrict) {
    const Bytes data = {0xfb, 0xff, 0x3e, 0x01};
    const std::string text = records::base64url_encode(data);
    // The standard alphabet would write these bytes as "+/8+AQ", so both replaced characters are
    // exercised. The refused texts below add padding, use the standard alphabet, set an unused
    // trailing bit ("R" for "Q") and contain a space.
    EXPECT_EQ(text, "-_8-AQ");
    EXPECT_EQ(*records::base64url_decode(text), data);
    for (std::string bad : {std::string("-_8-AQ=="), std::string("+/8+AQ"), std::string("-_8-AR"), std::string("-_8 AQ")})
        EXPECT_FALSE(records::base64url_decode(bad)) << bad;
}

}  // namespace
}  // namespace quoralin::crypto

/*
 * Tests device identities built by new_identity with real keys: the signed public bundle and its
 * JSON form, the check that accepts or refuses a bundle, the safety code two devices compare, and
 * signatures made with the device key. Each test makes its own states, so they share nothing and
 * can run in any order. Refusals are compared by message text, so a change of wording or of check
 * order shows up here.
 */
#include <gtest/gtest.h>

#include <regex>
#include <functional>

#include <sodium.h>

#include "quoralin/crypto/identity.hpp"
#include "support.hpp"

namespace quoralin::crypto {
namespace {

using test::new_identity;

TEST(Identity, FreshBundleVerifiesAndHasTheWrittenForms) {
    auto id = Uuid::random_v4();
    auto state = new_identity(id);
    const auto& b = state.public_bundle;
    EXPECT_EQ(b.device_id, id);
    // Keys and signatures are written as unpadded base64. 32 bytes are 256 bits, which need 43
    // characters of 6 bits, and the 64 bytes of a signature need 86.
    EXPECT_EQ(b.curve25519.size(), 43u);
    EXPECT_EQ(b.ed25519.size(), 43u);
    EXPECT_EQ(b.fallback_key.size(), 43u);
    EXPECT_EQ(b.signature.size(), 86u);
    EXPECT_NE(b.fallback_key, b.curve25519);
    EXPECT_TRUE(verify_device_key_bundle(b, id));
    EXPECT_EQ(*state.account.curve25519_key(), b.curve25519);
    // The fallback key in the bundle already counts as published, so the account must not offer it
    // again.
    EXPECT_TRUE(state.account.unpublished_fallback_keys()->empty());

    auto json = public_bundle_json(state);
    ASSERT_TRUE(json);
    // rfind with position 0 is a prefix test, so this fixes the order and spelling of the first
    // fields, not just their values.
    EXPECT_EQ(json->rfind("{\"version\":1,\"device_id\":\"" + id.to_string() + "\",\"curve25519\":\"", 0), 0u);
    EXPECT_EQ(*records::parse<DeviceKeyBundle>(*json), b);

    auto keys = local_identity_keys(state);
    ASSERT_TRUE(keys);
    EXPECT_EQ(key_text(keys->curve25519), b.curve25519);
    EXPECT_EQ(key_text(keys->fallback_key), b.fallback_key);
    EXPECT_EQ(keys->device_id, id);
}

TEST(Identity, BundleCheckFailsWithTheFirstBrokenRule) {
    auto id = Uuid::random_v4();
    auto state = new_identity(id);
    const DeviceKeyBundle good = state.public_bundle;
    auto other = new_identity();
    struct Case {
        const char* name;
        std::function<void(DeviceKeyBundle&)> change;
        Uuid expected;
        const char* error;
    };
    // The first row breaks two rules and expects the binding error, so version and device id are
    // checked before any key is parsed. The swapped keys are both valid keys, which leaves the
    // signature to catch them. A key with one "=" still parses, but the signature covers the text
    // as written, so padding breaks it.
    const Case cases[] = {
        {"version 2 with broken keys", [](DeviceKeyBundle& b) { b.version = 2; b.curve25519 = "x"; }, id,
         "device key bundle binding mismatch"},
        {"other device", [](DeviceKeyBundle&) {}, other.device_id, "device key bundle binding mismatch"},
        {"42-char curve", [](DeviceKeyBundle& b) { b.curve25519.pop_back(); }, id, "invalid Curve25519 identity key"},
        {"45-char curve", [](DeviceKeyBundle& b) { b.curve25519 += "AA"; }, id, "invalid Curve25519 identity key"},
        {"bad fallback", [](DeviceKeyBundle& b) { b.fallback_key = "!"; }, id, "invalid Curve25519 fallback key"},
        {"bad ed25519", [](DeviceKeyBundle& b) { b.ed25519 = b.signature; }, id, "invalid Ed25519 identity key"},
        {"bad signature", [](DeviceKeyBundle& b) { b.signature = b.curve25519; }, id, "invalid bundle signature"},
        {"swapped curve and fallback", [](DeviceKeyBundle& b) { std::swap(b.curve25519, b.fallback_key); }, id,
         "device key bundle signature verification failed"},
        {"padded key text", [](DeviceKeyBundle& b) { b.curve25519 += "="; }, id,
         "device key bundle signature verification failed"},
        {"other device's signature", [&](DeviceKeyBundle& b) { b.signature = other.public_bundle.signature; }, id,
         "device key bundle signature verification failed"},
    };
    for (const auto& c : cases) {
        // Each case changes a new copy, so one row's damage can't leak into the next.
        DeviceKeyBundle b = good;
        c.change(b);
        auto r = verify_device_key_bundle(b, c.expected);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
}

TEST(Identity, SafetyCodeIsSymmetricAndNeedsAPin) {
    auto a = new_identity();
    auto b = new_identity();
    EXPECT_EQ(safety_code(a, b.device_id).error().message(), "peer identity is not pinned");
    a.peer_pins.emplace(b.device_id, b.public_bundle);
    b.peer_pins.emplace(a.device_id, a.public_bundle);
    auto ab = safety_code(a, b.device_id);
    auto ba = safety_code(b, a.device_id);
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(*ab, *ba);
    // Six groups of four lowercase hex digits, 24 digits in all, with single spaces between them.
    EXPECT_TRUE(std::regex_match(*ab, std::regex("[0-9a-f]{4}( [0-9a-f]{4}){5}"))) << *ab;
}

TEST(Identity, DeviceKeySignaturesVerifyUnderTheBundleKey) {
    auto state = new_identity();
    const std::string msg = "canonical record";
    auto sig = sign_with_device_key(state, {reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()});
    auto keys = local_identity_keys(state);
    ASSERT_TRUE(keys);
    // Verifying with libsodium directly shows that the signature covers the plain message bytes,
    // with no prefix added. It returns 0 on success.
    EXPECT_EQ(crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                          keys->ed25519.data()),
              0);
}

}  // namespace
}  // namespace quoralin::crypto

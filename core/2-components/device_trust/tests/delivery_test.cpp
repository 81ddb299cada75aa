/*
 * Covers the checks made on recipient devices before delivery: their order, their number and their
 * key bundles. A bundle is tested in stages, from text decoding through its canonical form to its
 * owner, and each stage has its own error. Every bad input is built to get past the stages before
 * the one it targets.
 */
#include "quoralin/device_trust/delivery.hpp"

#include <gtest/gtest.h>

#include "quoralin/device_trust/base64url.hpp"
#include "test_support.hpp"

namespace quoralin::device_trust {
namespace {

using device_trust::testing::filled;
using device_trust::testing::filled_id;

TEST(DeliveryRoster, OrdersDevicesByIdAndKeepsTheFirstOfDuplicates) {
    const records::Uuid a(filled_id(0x0a)), b(filled_id(0x0b)), c(filled_id(0xc0));
    // Device a appears twice with different contents; "a1" wins because it comes first in the
    // input, not because of its value.
    const std::vector<DeliveryDevice> in = {{c, "c"}, {a, "a1"}, {b, "b"}, {a, "a2"}};
    const std::vector<DeliveryDevice> expected = {{a, "a1"}, {b, "b"}, {c, "c"}};
    EXPECT_EQ(order_recipient_devices(in), expected);
}

TEST(DeliveryRoster, RecipientCountsStayInsideTheWritersRange) {
    EXPECT_TRUE(check_recipient_count(1, kMaxQueuedRecipientDevices));
    EXPECT_TRUE(check_recipient_count(3, kMaxQueuedRecipientDevices));
    EXPECT_TRUE(check_recipient_count(127, kMaxImmediateRecipientDevices));
    // Zero is refused under either limit, and so is one above each: 128 for 127 and 4 for 3.
    for (auto [n, max] : {std::pair<std::size_t, std::size_t>{0, 127}, {128, 127}, {4, 3}, {0, 3}})
        EXPECT_EQ(check_recipient_count(n, max).error().message(), "verified delivery roster has invalid recipient count");
}

TEST(DeliveryRoster, BundleMustBeCanonicalAndBelongToTheDevice) {
    const device_trust::DeliveryKeyBundle bundle{filled_id(0x0a), filled<32>(1), filled<32>(2), filled<32>(3)};
    const auto bytes = device_trust::encode_bundle(bundle);
    const std::string text = records::base64url_encode(bytes);
    ASSERT_EQ(text.size(), 152u);
    auto ok = check_delivery_key_bundle(text, bundle.device_id);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, bundle);

    auto padded = check_delivery_key_bundle(text + "==", bundle.device_id);
    EXPECT_EQ(padded.error().message(), "decode verified delivery key bundle");
    auto v2 = bytes;
    v2[1] = 2;
    EXPECT_EQ(check_delivery_key_bundle(records::base64url_encode(v2), bundle.device_id).error().message(),
              "delivery key bundle is not canonical VELK v1");
    // 148 characters decode to 111 bytes, three short of the 114 in a bundle. The text is valid
    // base64url, so the form check refuses it.
    EXPECT_EQ(check_delivery_key_bundle(text.substr(0, 148), bundle.device_id).error().message(),
              "delivery key bundle is not canonical VELK v1");
    // The bundle is well formed, but its embedded id differs from the one asked for.
    EXPECT_EQ(check_delivery_key_bundle(text, filled_id(0x0b)).error().message(),
              "delivery key bundle device binding mismatch");

    // This check takes raw bytes and no expected id, so it says nothing about which device the
    // bundle belongs to.
    EXPECT_TRUE(check_target_bundle(bytes));
    EXPECT_EQ(check_target_bundle(device_trust::ByteView(bytes).first(113)).error().message(),
              "target bundle is not canonical VELK v1");
}

}  // namespace
}  // namespace quoralin::device_trust

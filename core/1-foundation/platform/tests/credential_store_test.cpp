/*
 * Tests the UTF-16 count and the rules around a credential store, using the one in memory. The
 * store's public fields switch faults on, and put_raw plants bytes that write would refuse.
 * Refusals are checked twice over: by the fault returned and by the old value still being there
 * afterwards.
 */
#include "quoralin/platform/credential_store.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using quoralin::platform::CredentialFault;
using quoralin::platform::MemoryCredentialStore;
using quoralin::platform::utf16_units;

// Each repeat adds 4 bytes but 2 UTF-16 units, which sets the two ways of measuring apart.
std::string emoji(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "\xF0\x9F\x98\x80";
    return out;
}

TEST(Utf16Units, CountsCodeUnitsAndRejectsInvalidUtf8) {
    EXPECT_EQ(utf16_units(""), 0u);
    EXPECT_EQ(utf16_units("abc"), 3u);
    EXPECT_EQ(utf16_units("ё"), 1u);
    EXPECT_EQ(utf16_units("\xF0\x9F\x98\x80"), 2u);  // outside the BMP: a surrogate pair
    // In order: a byte that cannot start a sequence, a sequence cut short, an overlong zero, the
    // surrogate D800, and 0x110000, one past the last code point.
    for (const std::string bad : {"\xFF", "\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80"})
        EXPECT_FALSE(utf16_units(bad)) << bad;
}

TEST(MemoryCredentialStore, RoundTripReplaceAndRemove) {
    MemoryCredentialStore store;
    EXPECT_EQ(store.read("a").error().fault, CredentialFault::absent);
    ASSERT_TRUE(store.write("a", "one"));
    ASSERT_TRUE(store.write("a", "two"));
    EXPECT_EQ(store.read("a").value(), "two");
    ASSERT_TRUE(store.remove("a"));
    // The second removal finds nothing and must still succeed.
    ASSERT_TRUE(store.remove("a"));
    EXPECT_EQ(store.read("a").error().fault, CredentialFault::absent);
}

TEST(MemoryCredentialStore, LockedOrUnavailableIsNeverAbsent) {
    MemoryCredentialStore store;
    ASSERT_TRUE(store.write("a", "kept"));
    for (auto [locked, unavailable, fault] : {std::tuple{true, false, CredentialFault::locked},
                                              std::tuple{false, true, CredentialFault::unavailable}}) {
        store.locked = locked;
        store.unavailable = unavailable;
        EXPECT_EQ(store.read("a").error().fault, fault);
        // Even a missing account must report the store's fault, or a caller could take a locked
        // store for an empty one.
        EXPECT_EQ(store.read("missing").error().fault, fault);
        EXPECT_EQ(store.write("a", "new").error().fault, fault);
    }
    store.locked = store.unavailable = false;
    EXPECT_EQ(store.read("a").value(), "kept");
}

TEST(MemoryCredentialStore, SizeAndNameLimitsRefuseBeforeWriting) {
    MemoryCredentialStore store;
    ASSERT_TRUE(store.write("a", "old"));
    // Exactly the limit is accepted; the cases below go one unit over it.
    const std::string at_limit(1280, 'x');
    EXPECT_TRUE(store.write("b", at_limit));
    struct Case {
        std::string account;
        std::string text;
    } refused[] = {
        {"a", std::string(1281, 'x')},
        {"a", std::string(641, 'x') + emoji(320)},  // 1281 code units in 1921 bytes
        {"a", "\xFF"},
        {std::string(514, 'n'), "v"},
    };
    for (const auto& c : refused) {
        auto written = store.write(c.account, c.text);
        ASSERT_FALSE(written) << c.account.size() << " " << c.text.size();
        EXPECT_EQ(written.error().fault, CredentialFault::refused);
    }
    // None of the refused writes to this account replaced its value.
    EXPECT_EQ(store.read("a").value(), "old");
    // With the default service name, 513 bytes is the longest account accepted; 514 was refused
    // above.
    EXPECT_TRUE(store.write(std::string(513, 'n'), "v"));
    // 1280 code units made of 640 characters outside the BMP still fit.
    EXPECT_TRUE(store.write("c", emoji(640)));
}

TEST(MemoryCredentialStore, ValueThatIsNotTextIsUnreadable) {
    MemoryCredentialStore store;
    // C3 announces a second byte, but 28 is not a continuation byte.
    store.put_raw("a", "\xC3\x28");
    EXPECT_EQ(store.read("a").error().fault, CredentialFault::unreadable);
    // The error text must not give away stored bytes.
    EXPECT_EQ(store.read("a").error().message.find("\xC3"), std::string::npos);
}

}  // namespace

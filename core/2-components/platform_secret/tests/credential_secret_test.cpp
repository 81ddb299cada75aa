// Against the real Secret Service (run through scripts/with-keyring), or with no session bus.
#include "quoralin/platform_secret/secret_service_store.hpp"

#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

using quoralin::platform::CredentialFault;
using quoralin::platform::make_secret_service_store;

// Exercises the keyring store through its factory and the public read, write and remove calls.
// Each test takes a random service name, so entries left by an earlier or parallel run do not
// answer its lookups, and the tests that store entries remove them as their last step. The tests
// named SecretService need a reachable keyring, while the NoService one needs a process without a
// session bus and is skipped unless the environment asks for it.
std::string unique_service() {
    return "QuoralinTest-" + std::to_string(std::random_device{}());
}

TEST(SecretService, EntriesOutliveTheStoreObjectAndStayApartByServiceAndAccount) {
    const std::string service = unique_service();
    {
        auto store = make_secret_service_store(service);
        auto missing = store->read("default-session");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().fault, CredentialFault::absent) << missing.error().message;
        ASSERT_TRUE(store->write("default-session", "{\"version\":1}"));
        // The second write to the same account must replace the first, and its non-ASCII letter
        // and escaped quote must come back byte for byte.
        ASSERT_TRUE(store->write("default-session", "{\"version\":1,\"ё\":\"\\\"\"}"));
        ASSERT_TRUE(store->write("default-e2ee-pickle-key", std::string(64, 'a')));
    }
    // The first store object is gone by now, so these values can only come from the keyring.
    auto reopened = make_secret_service_store(service);
    EXPECT_EQ(reopened->read("default-session").value(), "{\"version\":1,\"ё\":\"\\\"\"}");
    EXPECT_EQ(reopened->read("default-e2ee-pickle-key").value(), std::string(64, 'a'));

    auto other_service = make_secret_service_store(service + "-other");
    EXPECT_EQ(other_service->read("default-session").error().fault, CredentialFault::absent);

    ASSERT_TRUE(reopened->remove("default-session"));
    // Removing an entry that is already gone must succeed too.
    ASSERT_TRUE(reopened->remove("default-session"));
    EXPECT_EQ(reopened->read("default-session").error().fault, CredentialFault::absent);
    EXPECT_TRUE(reopened->read("default-e2ee-pickle-key"));
    ASSERT_TRUE(reopened->remove("default-e2ee-pickle-key"));
}

TEST(SecretService, ScopesKeepTwoDataFoldersApart) {
    const std::string service = unique_service();
    auto first = make_secret_service_store(service, "/home/a/.local/share/Quoralin");
    auto second = make_secret_service_store(service, "/home/a/other/Quoralin");
    ASSERT_TRUE(first->write("default-session", "first"));
    // Read before the second store writes: an entry from the first scope must not show through
    // here.
    EXPECT_EQ(second->read("default-session").error().fault, CredentialFault::absent);
    ASSERT_TRUE(second->write("default-session", "second"));
    EXPECT_EQ(first->read("default-session").value(), "first");
    EXPECT_EQ(second->read("default-session").value(), "second");
    // Removal has to respect the scope as well, or the second folder would lose its session.
    ASSERT_TRUE(first->remove("default-session"));
    EXPECT_EQ(second->read("default-session").value(), "second");
    ASSERT_TRUE(second->remove("default-session"));
}

// The keyring back-end itself never returns refused, so this fault shows that the oversized text
// of 1281 bytes was stopped before do_write. The read that follows confirms that nothing was
// stored.
TEST(SecretService, LimitsApplyBeforeTheServiceIsAsked) {
    auto store = make_secret_service_store(unique_service());
    auto written = store->write("default-session", std::string(1281, 'x'));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().fault, CredentialFault::refused);
    EXPECT_EQ(store->read("default-session").error().fault, CredentialFault::absent);
}

TEST(NoService, ReadIsUnavailableNotAbsent) {
    if (!std::getenv("QUORALIN_EXPECT_NO_SERVICE")) GTEST_SKIP() << "needs a process without a session bus";
    auto store = make_secret_service_store(unique_service());
    auto read = store->read("default-e2ee-pickle-key");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().fault, CredentialFault::unavailable) << read.error().message;
    auto written = store->write("default-e2ee-pickle-key", "x");
    ASSERT_FALSE(written);
    // The exact fault of a write is left open here; it only must not claim that the credential is
    // absent.
    EXPECT_NE(written.error().fault, CredentialFault::absent);
}

}  // namespace

// Run as two processes in one keyring session: the first stores a session and makes the pickle
// key, the second (a new process) must find both unchanged.
#include <quoralin/credentials/credentials.hpp>
#include <quoralin/platform_secret/secret_service_store.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace {

using quoralin::platform::make_secret_service_store;
using namespace quoralin::client_core;

// The non-ASCII letter and the missing refresh expiry must both survive the trip through the
// keyring.
const StoredSession kSession{1, "access-ё", "refresh", "2030-01-01T00:00:00Z", std::nullopt};

// Without XDG_RUNTIME_DIR the path points under /nonexistent, so Second would read an empty text
// and stop at its length check.
std::filesystem::path handoff() {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    return std::filesystem::path(run ? run : "/nonexistent") / "quoralin-expected-key";
}

// Encodes independently of the records library, high half first: 0xAB gives "ab".
std::string hex(const PickleKey& key) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : key) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

TEST(Restart, First) {
    auto store = make_secret_service_store("QuoralinRestartTest");
    // Entries left by an earlier run would let the key be read back instead of created.
    ASSERT_TRUE(store->remove(kSessionAccount));
    ASSERT_TRUE(store->remove(kPickleKeyAccount));
    ASSERT_TRUE(save_stored_session(*store, kSession));
    auto key = load_or_create_e2ee_pickle_key(*store);
    ASSERT_TRUE(key) << describe(key.error());
    // The temporary stream closes at the end of this statement, so the text is flushed before
    // Second runs.
    std::ofstream(handoff()) << hex(*key);
}

TEST(Restart, Second) {
    std::ifstream in(handoff());
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(expected.size(), 64u) << "run Restart.First in an earlier process";
    auto store = make_secret_service_store("QuoralinRestartTest");
    EXPECT_EQ(load_stored_session(*store).value(), kSession);
    auto key = load_or_create_e2ee_pickle_key(*store);
    ASSERT_TRUE(key) << describe(key.error());
    EXPECT_EQ(hex(*key), expected);
    // Pins the stored text itself, since uppercase digits would decode to the same key.
    EXPECT_EQ(store->read(kPickleKeyAccount).value(), expected);
}

}  // namespace

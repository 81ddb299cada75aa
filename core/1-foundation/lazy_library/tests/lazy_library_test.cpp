/*
 * Runs LazyLibrary against the system's real loader. The failing cases compare the error with both
 * the prefix that the class builds and the loader's own wording, so they depend on that wording.
 * The others need libm.so.6 and check a typed call and a race between threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "quoralin/lazy_library/lazy_library.hpp"

using quoralin::LazyLibrary;

namespace {

// The two cases below fail at different steps: the first when the library is opened, the second
// when the open library is asked for a symbol it lacks.
struct MissingCase {
    const char* soname;
    const char* symbol;
    const char* expected_prefix;  // the whole error starts so
    const char* expected_part;    // and also names this
};

class LazyLibraryMissing : public testing::TestWithParam<MissingCase> {};

TEST_P(LazyLibraryMissing, FailsWithTheLoadersWords) {
    const auto& c = GetParam();
    LazyLibrary library(c.soname);
    for (int attempt = 0; attempt < 2; ++attempt) {  // a second try answers the same, without a crash
        auto address = library.symbol(c.symbol);
        ASSERT_FALSE(address);
        // Searching backwards from position 0 can match only at 0, so this tests how the message
        // starts.
        EXPECT_EQ(address.error().message().rfind(c.expected_prefix, 0), 0u) << address.error().message();
        EXPECT_NE(address.error().message().find(c.expected_part), std::string::npos) << address.error().message();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LazyLibraryMissing,
                         testing::Values(
                             MissingCase{"libdoes-not-exist.so.0", "anything",
                                         "cannot load libdoes-not-exist.so.0: ", "cannot open shared object file"},
                             MissingCase{"libm.so.6", "quoralin_no_such_function",
                                         "cannot find quoralin_no_such_function in libm.so.6: ", "undefined symbol"}));

TEST(LazyLibrary, MissingLibraryFailsLoadToo) {
    LazyLibrary library("libdoes-not-exist.so.0");
    auto loaded = library.load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message().rfind("cannot load libdoes-not-exist.so.0: ", 0), 0u);
}

TEST(LazyLibrary, BindsATypedFunction) {
    LazyLibrary library("libm.so.6");
    double (*cosine)(double) = nullptr;
    // The slot's type decides the cast inside bind(), so it must match the real signature of cos;
    // the loader checks the name alone.
    ASSERT_TRUE(library.bind(cosine, "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
}

TEST(LazyLibrary, ThreadsRacingToLoadGetOneLibrary) {
    LazyLibrary library("libm.so.6");
    // One element per thread, written by that thread alone and read after the joins, so no lock is
    // needed. A failed lookup leaves its element null.
    std::vector<void*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            auto address = library.symbol("sin");
            if (address) seen[i] = *address;
        });
    for (auto& t : threads) t.join();
    for (void* address : seen) {
        EXPECT_NE(address, nullptr);
        EXPECT_EQ(address, seen.front());
    }
}

}  // namespace

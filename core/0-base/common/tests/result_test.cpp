#include <gtest/gtest.h>

#include "quoralin/common/result.hpp"

using quoralin::Error;
using quoralin::Result;

namespace {
Result<int> parse_positive(int v) {
    if (v <= 0) return quoralin::fail("value must be positive");
    return v;
}
}  // namespace

TEST(Result, ContextChainsOutermostFirst) {
    auto r = quoralin::with_context(parse_positive(-1), "reading limit");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "reading limit");
    EXPECT_EQ(r.error().root(), "value must be positive");
    EXPECT_EQ(r.error().full(), "reading limit: value must be positive");

    auto ok = quoralin::with_context(parse_positive(3), "reading limit");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 3);
}

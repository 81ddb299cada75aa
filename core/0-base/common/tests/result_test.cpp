/*
 * Checks that a failure keeps its kind and its first text while callers wrap further texts around
 * it. A small helper gives a failing or a succeeding Result for the first test, which follows the
 * texts through with_context. The second runs a table of errors through both Error::context and
 * with_context and compares the kinds.
 */
#include <gtest/gtest.h>

#include "quoralin/common/result.hpp"

using quoralin::Error;
using quoralin::Result;

namespace {
// Zero fails like a negative number. The text-only fail() leaves the kind at its default,
// internal.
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

    // A success keeps its value and the context text is dropped.
    auto ok = quoralin::with_context(parse_positive(3), "reading limit");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 3);
}

TEST(Result, KindIsSetOnceAndKeptThroughContext) {
    using quoralin::ErrorKind;
    struct Case {
        const char* name;
        Error error;
        ErrorKind kind;
        bool network;
    } cases[] = {
        {"plain text", Error("value must be positive"), ErrorKind::internal, false},
        {"offline", Error(ErrorKind::offline, "connection failed"), ErrorKind::offline, true},
        {"timeout", Error(ErrorKind::timeout, "network timeout"), ErrorKind::timeout, true},
        {"broken link", Error(ErrorKind::transport, "request failed"), ErrorKind::transport, false},
        {"refused", Error(quoralin::kind_of_status(500), "HTTP 500"), ErrorKind::refused, false},
        {"401", Error(quoralin::kind_of_status(401), "HTTP 401"), ErrorKind::unauthorised, false},
        {"403", Error(quoralin::kind_of_status(403), "HTTP 403"), ErrorKind::unauthorised, false},
        {"404", Error(quoralin::kind_of_status(404), "HTTP 404"), ErrorKind::refused, false},
        {"expired", Error(ErrorKind::expired, "device link expired"), ErrorKind::expired, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // c.error is const, so the first context() wraps a copy and the second moves that
        // temporary on; the chain reads "send", "fetch roster", then the case's text, and c.error
        // stays as it was for the comparisons below.
        const Error wrapped = c.error.context("fetch roster").context("send");
        EXPECT_EQ(wrapped.kind(), c.kind) << quoralin::to_string(wrapped.kind());
        EXPECT_EQ(wrapped.is_network(), c.network);
        EXPECT_EQ(wrapped.root(), c.error.message());

        // Through a failed result and with_context as well.
        Result<int> failed = quoralin::fail(c.error);
        EXPECT_EQ(quoralin::with_context(std::move(failed), "outer").error().kind(), c.kind);
    }
    // The kind does not come from the text: a network-like message alone stays internal.
    EXPECT_EQ(Error("connection failed: refused").kind(), ErrorKind::internal);
    // fail() returns a tl::unexpected, whose value() is the Error itself.
    EXPECT_EQ(quoralin::fail(ErrorKind::busy, "SQLITE_BUSY").value().kind(), ErrorKind::busy);
}
